/*
 * Wraps termios, ioctl and poll for the pager. Enter saves the current mode and switches to raw
 * input; the destructor restores the saved mode. NextKey feeds whatever bytes a read returns to
 * the KeyDecoder and queues every decoded key in keys_, handing out one per call. While the
 * decoder holds an unfinished sequence the wait is only kEscapeWaitMs, and a timeout lets Flush
 * decide the key.
 */
#include "control/pager/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace pager {
namespace {

// How long a lone Esc byte waits for the rest of an escape sequence before it counts as the Esc
// key: terminals send a sequence in one write, so this only has to cover slow links.
constexpr int kEscapeWaitMs = 100;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Retries tcsetattr while a signal interrupts it and returns the last result: 0 on success,
// nonzero with errno set otherwise.
int SetMode(int fd, int when, const termios& mode) {
  int rc;
  do {
    rc = tcsetattr(fd, when, &mode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

utils::Result<Size> TerminalSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    return utils::Fail(utils::Errorf("cannot read the terminal size: {}", ErrnoText(errno)));
  }
  // A terminal reporting 0x0 passes here; SplitPages rejects that size.
  return Size{ws.ws_col, ws.ws_row};
}

utils::Result<std::unique_ptr<RawTerminal>> RawTerminal::Enter(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    return utils::Fail(utils::Errorf("cannot read keys from the terminal: {}", ErrnoText(errno)));
  }
  termios raw = saved;
  // Without ICANON bytes arrive without waiting for a line; without ISIG Ctrl+C arrives as byte
  // 0x03 instead of a signal.
  raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
  // With ICRNL off Enter stays '\r', which KeyDecoder accepts like '\n'; with IXON off Ctrl+S and
  // Ctrl+Q reach the decoder.
  raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
  // read blocks until at least one byte is there, with no inter-byte timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (SetMode(fd, TCSANOW, raw) != 0) {
    const int err = errno;
    SetMode(fd, TCSANOW, saved);  // tcsetattr may have applied part of the change
    return utils::Fail(utils::Errorf("cannot switch the terminal to raw mode: {}", ErrnoText(err)));
  }
  return std::unique_ptr<RawTerminal>(new RawTerminal(fd, saved));
}

// TCSAFLUSH discards input typed but not yet read before the saved mode returns.
RawTerminal::~RawTerminal() { SetMode(fd_, TCSAFLUSH, saved_); }

utils::Result<Key> RawTerminal::NextKey() {
  std::vector<Key> decoded;
  while (keys_.empty()) {
    pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
    // With nothing pending the wait has no limit (-1) and blocks until a byte arrives.
    const int ready = poll(&pfd, 1, decoder_.Pending() ? kEscapeWaitMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return utils::Fail(utils::Errorf("cannot wait for a key: {}", ErrnoText(errno)));
    }
    decoded.clear();
    // The wait ran out with a sequence pending: Flush turns it into a key, a lone ESC into kEsc,
    // so the loop cannot stall on it.
    if (ready == 0) {
      decoder_.Flush(decoded);
    } else {
      char buf[64];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return utils::Fail(utils::Errorf("cannot read a key: {}", ErrnoText(errno)));
      }
      if (n == 0) return utils::Fail(utils::Error("the terminal was closed"));
      decoder_.Feed(std::string_view(buf, static_cast<size_t>(n)), decoded);
    }
    // A read can complete no key, such as "\x1b[" alone, and the loop then waits again with the
    // short timeout; several keys from one read are all queued for later calls.
    keys_.insert(keys_.end(), decoded.begin(), decoded.end());
  }
  const Key key = keys_.front();
  keys_.pop_front();
  return key;
}

}  // namespace pager
