#pragma once

#include <memory>
#include <string_view>

#include "control/utils/error.h"

namespace pager {

// Shows a text page by page on the terminal of standard input and output.
class Pager {
 public:
  virtual ~Pager() = default;
  // Blocks until the user quits; fails when standard output is not a usable terminal.
  [[nodiscard]] virtual utils::Result<> Print(std::string_view text) = 0;
};

[[nodiscard]] std::unique_ptr<Pager> New();

}  // namespace pager
