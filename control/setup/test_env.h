/*
 * Test helpers: a private temporary folder deleted with its contents on destruction, and an
 * environment cleared of CONTROLLER_ variables whose changes are undone on destruction.
 */
#pragma once

// Test-only helpers: a private temporary folder and a scrubbed CONTROLLER_* environment.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace setup::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "setup-XXXXXX").string();
    // mkdtemp fills in the X characters of tmpl's buffer in place.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are added back first so removal works after a test locked the folder; the
    // error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::string path_;
};

// Removes every CONTROLLER_* variable for the test's lifetime and restores what it changed.
class ScopedEnv {
 public:
  ScopedEnv() {
    std::vector<std::string> names;
    // Names are gathered before unsetting, since unsetenv alters the environ array being walked.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.starts_with("CONTROLLER_")) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) Unset(n);
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    // Only the first save of a name is kept, so the destructor restores the value from before the
    // helper.
    if (saved_.contains(name)) return;
    const char* old = getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace setup::testing
