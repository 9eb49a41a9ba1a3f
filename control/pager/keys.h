#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pager {

// The keys the pager tells apart; every other key press is kOther.
enum class Key { kEsc, kCtrlC, kEnter, kUp, kDown, kLeft, kRight, kOther };

// Turns the bytes a terminal in raw mode sends into key presses. A lone Esc byte cannot be told
// from the start of an escape sequence until the bytes after it arrive or fail to arrive, so the
// reader calls Flush when no byte followed within a short while.
class KeyDecoder {
 public:
  // Appends to `keys` every key that `bytes` completes.
  void Feed(std::string_view bytes, std::vector<Key>& keys);
  // Ends a pending sequence: a lone Esc is the Esc key, a cut-off sequence some other key.
  void Flush(std::vector<Key>& keys);
  // Whether bytes are waiting for the rest of their sequence.
  bool Pending() const { return state_ != State::kGround; }

 private:
  // kOtherFinal: one more byte ends a key that is no arrow.
  enum class State { kGround, kEscape, kCsi, kSs3, kOtherFinal, kUtf8 };
  void Byte(unsigned char byte, std::vector<Key>& keys);

  State state_ = State::kGround;
  int utf8_left_ = 0;   // continuation bytes still expected in kUtf8
  size_t csi_len_ = 0;  // bytes of the control sequence so far, to give up on endless ones
};

}  // namespace pager
