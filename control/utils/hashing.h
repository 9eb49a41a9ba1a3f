#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utils {

// The lower-case hexadecimal SHA-1 of the keys joined with no separator.
[[nodiscard]] std::string HashString(const std::vector<std::string_view>& keys);

}  // namespace utils
