#pragma once

#include <termios.h>

#include <deque>
#include <memory>

#include "control/pager/keys.h"
#include "control/utils/error.h"

namespace pager {

struct Size {
  int width = 0;   // columns
  int height = 0;  // rows
};

// The window size of the terminal behind `fd`; fails when `fd` is no terminal.
[[nodiscard]] utils::Result<Size> TerminalSize(int fd);

// A terminal switched to raw input for as long as this object lives: keys arrive one by one,
// unechoed, and Ctrl+C, Ctrl+Z and Ctrl+S arrive as keys instead of acting on the process.
// Output processing stays on, so "\n" still starts a new line. The destructor restores the saved
// mode and drops keys typed but not read, so they do not spill into the shell.
class RawTerminal {
 public:
  // Fails when `fd` is no terminal or its mode cannot be changed.
  [[nodiscard]] static utils::Result<std::unique_ptr<RawTerminal>> Enter(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Blocks until the next key press. Fails when the terminal cannot be read or was hung up.
  [[nodiscard]] utils::Result<Key> NextKey();

 private:
  RawTerminal(int fd, const termios& saved) : fd_(fd), saved_(saved) {}

  const int fd_;
  const termios saved_;
  KeyDecoder decoder_;
  std::deque<Key> keys_;  // decoded, not yet returned
};

}  // namespace pager
