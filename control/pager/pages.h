#pragma once

#include <map>
#include <string>
#include <string_view>

#include "control/utils/error.h"

namespace pager {

// Page number (from 1) -> page text, every line of which ends with "\n".
using Pages = std::map<int, std::string>;

// The smallest window the page rules can fill: one text row plus the prompt row, and one
// character per row with the last column kept free.
inline constexpr int kMinWidth = 2;
inline constexpr int kMinHeight = 3;

// Splits `text` into pages for a window of `width` columns and `height` rows: pages of
// height - 2 rows, rows of at most width - 1 characters broken with no regard to words.
// Fails for a window below kMinWidth x kMinHeight, where the rules give no useful pages.
[[nodiscard]] utils::Result<Pages> SplitPages(std::string_view text, int width, int height);

}  // namespace pager
