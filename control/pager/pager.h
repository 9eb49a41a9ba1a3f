#pragma once

#include <memory>
#include <string_view>

#include "control/utils/error.h"

namespace pager {

// Shows a text page by page on the terminal of standard input and output: Enter, Right and Down
// go forward, Left and Up back, Esc and Ctrl+C quit. Pages are cut once, for the window size at
// the start of Print. Runs on the calling thread; the terminal is back in its own mode whenever
// Print returns.
class Pager {
 public:
  virtual ~Pager() = default;
  // Blocks until the user quits. Fails when standard input or output is no terminal, when the
  // window is too small for a page, or when the terminal cannot be written or read.
  [[nodiscard]] virtual utils::Result<> Print(std::string_view text) = 0;
};

[[nodiscard]] std::unique_ptr<Pager> New();

}  // namespace pager
