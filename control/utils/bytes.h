#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace utils {

// Splits `buf` into views of `lim` bytes each, the last one holding the rest (1 to lim-1 bytes)
// if any. The views point into `buf`, which must outlive them. `lim` must be positive; an
// empty `buf` gives no chunks.
inline std::vector<std::string_view> SplitBytes(std::string_view buf, std::size_t lim) {
  std::vector<std::string_view> chunks;
  if (lim == 0) return chunks;
  chunks.reserve((buf.size() + lim - 1) / lim);
  for (std::size_t pos = 0; pos < buf.size(); pos += lim) chunks.push_back(buf.substr(pos, lim));
  return chunks;
}

}  // namespace utils
