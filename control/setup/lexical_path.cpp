/*
 * Cleans, joins and splits slash-separated paths purely as text. CleanPath walks the elements and
 * keeps a stack, where ".." cancels the last ordinary element, stays when a relative path has
 * nothing to cancel, and is dropped after the root. JoinPath and DirPath build a string and hand
 * it to CleanPath, while BasePath only trims.
 */
#include "control/setup/lexical_path.h"

#include <vector>

namespace setup {

namespace {

constexpr char kSeparator = '/';

// Empty elements are skipped, and when none remain the result is "" rather than CleanPath's ".".
// For example, {"pkg", "../../etc"} joins to "pkg/../../etc" and cleans to "../etc".
template <class Range>
std::string JoinRange(const Range& elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += kSeparator;
    joined += element;
  }
  if (joined.empty()) return joined;
  return CleanPath(joined);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == kSeparator;
  std::vector<std::string_view> kept;
  // Leading ".." of a relative path cannot be cancelled and stay.
  std::size_t fixed = 0;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find(kSeparator, pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Only elements pushed after the uncancellable leading ".." may be popped; for example,
      // "../a/.." pops "a" but keeps "..".
      if (kept.size() > fixed) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
        ++fixed;
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string cleaned = rooted ? std::string(1, kSeparator) : std::string();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += kSeparator;
    cleaned += kept[i];
  }
  // Everything cancelled in a relative path, as in "abc/def/../..", leaves nothing, which reads as
  // ".".
  return cleaned.empty() ? "." : cleaned;
}

std::string JoinPath(std::span<const std::string> elements) { return JoinRange(elements); }

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  return JoinRange(elements);
}

std::string DirPath(std::string_view path) {
  const std::size_t last = path.rfind(kSeparator);
  if (last == std::string_view::npos) return ".";
  // The separator itself is kept, so that the folder of "/agent" is the root, not ".".
  return CleanPath(path.substr(0, last + 1));
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == kSeparator) path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t last = path.rfind(kSeparator);
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

}  // namespace setup
