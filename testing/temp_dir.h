#pragma once

#include <string>
#include <string_view>

// Shared test fixtures. The namespace is not `testing`, which belongs to GoogleTest.
namespace fixtures {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object dies. Aborts the test program if the folder cannot be made: a fixture that cannot
// stand has nothing useful to report.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "controller");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // `Path()` joined with a relative name.
  std::string Join(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes `content` to `path` (creating missing parent folders) with the given permission bits.
// Aborts on failure.
void WriteFile(const std::string& path, std::string_view content, unsigned mode = 0644);
// The whole content of `path`; aborts when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace fixtures
