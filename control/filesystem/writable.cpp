/*
 * Checks a path with stat, which follows symbolic links, and accepts it only when it names a
 * directory whose owner-write mode bit is set.
 */
#include "control/filesystem/writable.h"

#include <sys/stat.h>

#include <string>

namespace filesystem {

utils::Result<> IsWritable(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return utils::Fail(utils::Errorf("{} path does not exist", p));
  if (S_ISDIR(st.st_mode)) {
    if ((st.st_mode & S_IWUSR) != 0) return {};
    return utils::Fail(utils::Errorf("{} write permission bit is not set for user", p));
  }
  return utils::Fail(utils::Errorf("{} path is not a directory", p));
}

}  // namespace filesystem
