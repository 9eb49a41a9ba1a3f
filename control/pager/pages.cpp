#include "control/pager/pages.h"

#include <cstddef>
#include <cstdint>

namespace pager {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the UTF-8 character that starts `text`, or 0 when the bytes are not valid UTF-8.
size_t Utf8Length(std::string_view text) {
  const auto lead = static_cast<uint8_t>(text[0]);
  size_t len = 0;
  uint32_t min = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  uint32_t code = lead & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if ((byte & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

utils::Result<Pages> SplitPages(std::string_view text, int width, int height) {
  if (width == 0 && height == 0) {
    return utils::Fail(utils::Error("the terminal does not report its size"));
  }
  if (width < kMinWidth || height < kMinHeight) {
    return utils::Fail(utils::Errorf(
        "the terminal is too small ({}x{}): the pager needs at least {} columns and {} rows", width,
        height, kMinWidth, kMinHeight));
  }
  const int max_line = width - 1;
  const int lines_per_page = height - 2;

  Pages pages;
  std::string page;
  std::string line;
  int line_chars = 0;  // characters, not bytes: a row holds characters
  int page_lines = 0;
  auto complete_line = [&] {
    page += line;
    page += '\n';
    line.clear();
    line_chars = 0;
    ++page_lines;
  };

  while (!text.empty()) {
    bool completed = false;
    if (text.front() == '\n') {
      text.remove_prefix(1);
      complete_line();
      completed = true;
    } else {
      // Bytes that are not UTF-8 show as the replacement character, one per byte.
      const size_t len = Utf8Length(text);
      line += len == 0 ? kReplacement : text.substr(0, len);
      text.remove_prefix(len == 0 ? 1 : len);
      ++line_chars;
    }
    if (line_chars == max_line) {
      complete_line();
      completed = true;
    }
    if (completed && page_lines == lines_per_page) {
      pages.emplace(static_cast<int>(pages.size()) + 1, std::move(page));
      page.clear();
      page_lines = 0;
    }
  }
  // A last line without its line feed is shown rather than lost.
  if (!line.empty()) complete_line();
  if (!page.empty()) pages.emplace(static_cast<int>(pages.size()) + 1, std::move(page));
  return pages;
}

}  // namespace pager
