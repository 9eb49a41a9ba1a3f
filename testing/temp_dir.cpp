/*
 * Implements the temporary folder and the whole-file helpers for tests. Every failure goes through
 * Die, which prints to standard error and aborts instead of returning an error.
 */
#include "testing/temp_dir.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace fixtures {

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fixture failure: %s\n", what.c_str());
  std::abort();
}

}  // namespace

// mkdtemp replaces the trailing six X's in place, so the template is copied into a writable,
// null-terminated buffer. The folder is created with mode 0700.
TempDir::TempDir(std::string_view prefix) {
  std::string base = std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/" + std::string(prefix) + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) Die("mkdtemp " + tmpl);
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each folder is opened up before the next increment descends into it, so unreadable folders
    // can still be walked. Symlinks are skipped so chmod never follows them. Errors end the walk
    // quietly, and remove_all still runs.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

void WriteFile(const std::string& path, std::string_view content, unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) Die("create_directories for " + path + ": " + ec.message());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) Die("write " + path);
  }
  // chmod after writing sets the bits exactly, whatever umask applied when the file was created.
  if (::chmod(path.c_str(), mode) != 0) Die("chmod " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace fixtures
