#pragma once

#include <string_view>

#include "control/utils/error.h"

namespace filesystem {

// Whether `path` is a folder whose owner-write permission bit is set. Only the mode is judged,
// not the caller's real access (which would always pass for root), and nothing is created.
// Errors: "<path> path does not exist", "<path> write permission bit is not set for user",
// "<path> path is not a directory".
[[nodiscard]] utils::Result<> IsWritable(std::string_view path);

}  // namespace filesystem
