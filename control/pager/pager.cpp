/*
 * Runs the pager on the calling thread: switch standard input to raw mode, cut the text into pages
 * for the window size of standard output, then loop clearing the screen, drawing the current page
 * and a prompt, and reading one key. The keys move a 1-based cursor_ within 1..count until Esc or
 * Ctrl+C. Drawing and clearing go through the two function members that init sets. The RawTerminal
 * handle restores the terminal mode on every return.
 */
#include "control/pager/pager.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

#include "control/pager/pages.h"
#include "control/pager/terminal.h"

namespace pager {
namespace {

// Cursor home, then erase the whole display (ECMA-48): understood by every terminal emulator
// and the Linux console, with no child process.
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

// write may take only part of the text, so the written prefix is dropped and the rest retried: 10
// bytes with a first write of 4 leaves 6. EINTR retries; any other error ends with the errno text.
[[nodiscard]] utils::Result<> WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Fail(utils::Errorf("cannot write to the terminal: {}",
                                       std::error_code(errno, std::generic_category()).message()));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class pager final : public Pager {
 public:
  pager() { init(); }

  utils::Result<> Print(std::string_view text) override {
    auto raw = RawTerminal::Enter(STDIN_FILENO);
    if (!raw) return utils::Fail(raw.error());
    // From here every return restores the terminal through `raw`.
    auto pages = getPages(text);
    if (!pages) return utils::Fail(pages.error());
    const int count = static_cast<int>(pages->size());
    for (;;) {
      // A failed clear ends Print with that error; printFun_ discards write errors, so only the
      // clear reports broken output.
      if (auto cleared = clearFun_(); !cleared) return cleared;
      const auto page = pages->find(cursor_);
      // A cursor_ with no page in the map draws an empty page before the prompt.
      printFun_(page == pages->end() ? std::string_view() : std::string_view(page->second));
      printFun_(fmt::format("Page ({}/{}) [Esc or Ctrl+C: quit]:", cursor_, count));

      auto key = (*raw)->NextKey();
      if (!key) return utils::Fail(key.error());
      bool quit = false;
      switch (*key) {
        case Key::kEsc:
        case Key::kCtrlC:
          quit = true;
          break;
        case Key::kEnter:
        case Key::kRight:
        case Key::kDown:
          // Forward stops at count and back at 1, so at either end the key only redraws the same
          // page, as kOther does.
          if (cursor_ < count) ++cursor_;
          break;
        case Key::kLeft:
        case Key::kUp:
          if (cursor_ > 1) --cursor_;
          break;
        case Key::kOther:
          break;
      }
      if (quit) break;
    }
    (void)clearFun_();  // the user has quit: a screen left uncleared is no failure
    return {};
  }

 private:
  void init() {
    terminal_ = STDOUT_FILENO;
    printFun_ = [](std::string_view text) { (void)WriteAll(STDOUT_FILENO, text); };
    clearFun_ = [] { return WriteAll(STDOUT_FILENO, kClearScreen); };
  }

  // The size comes from terminal_, standard output, so output redirected to a file fails here
  // before anything is drawn.
  [[nodiscard]] utils::Result<Size> terminalSize() const { return TerminalSize(terminal_); }

  [[nodiscard]] utils::Result<Pages> getPages(std::string_view text) const {
    auto size = terminalSize();
    if (!size) return utils::Fail(size.error());
    return SplitPages(text, size->width, size->height);
  }

  std::function<utils::Result<>()> clearFun_;
  std::function<void(std::string_view)> printFun_;
  int terminal_ = -1;
  // Page number shown, 1-based like the keys of Pages.
  int cursor_ = 1;
};

}  // namespace

std::unique_ptr<Pager> New() { return std::make_unique<pager>(); }

}  // namespace pager
