#include "control/pager/keys.h"

namespace pager {
namespace {

constexpr unsigned char kEscByte = 0x1B;
constexpr unsigned char kCtrlCByte = 0x03;
// Longer than any key a terminal sends; a sequence this long is noise.
constexpr size_t kMaxCsiLen = 32;

Key Arrow(unsigned char final) {
  switch (final) {
    case 'A':
      return Key::kUp;
    case 'B':
      return Key::kDown;
    case 'C':
      return Key::kRight;
    case 'D':
      return Key::kLeft;
    default:
      return Key::kOther;
  }
}

}  // namespace

void KeyDecoder::Feed(std::string_view bytes, std::vector<Key>& keys) {
  for (char c : bytes) Byte(static_cast<unsigned char>(c), keys);
}

void KeyDecoder::Flush(std::vector<Key>& keys) {
  switch (state_) {
    case State::kGround:
      return;
    case State::kEscape:
      keys.push_back(Key::kEsc);
      break;
    case State::kCsi:
    case State::kSs3:
    case State::kOtherFinal:
    case State::kUtf8:
      keys.push_back(Key::kOther);
      break;
  }
  state_ = State::kGround;
}

void KeyDecoder::Byte(unsigned char byte, std::vector<Key>& keys) {
  switch (state_) {
    case State::kGround:
      if (byte == kEscByte) {
        state_ = State::kEscape;
      } else if (byte == kCtrlCByte) {
        keys.push_back(Key::kCtrlC);
      } else if (byte == '\r' || byte == '\n') {
        keys.push_back(Key::kEnter);
      } else if (byte >= 0xC2 && byte <= 0xF4) {
        // One key press for a whole character, not one per byte.
        utf8_left_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
        state_ = State::kUtf8;
      } else {
        keys.push_back(Key::kOther);
      }
      return;
    case State::kEscape:
      if (byte == '[') {
        state_ = State::kCsi;
        csi_len_ = 0;
      } else if (byte == 'O') {
        state_ = State::kSs3;
      } else if (byte == kEscByte) {
        keys.push_back(Key::kEsc);
      } else {
        // Esc before a key is Alt with that key: the key counts as itself.
        state_ = State::kGround;
        Byte(byte, keys);
      }
      return;
    case State::kCsi:
      if (byte == '[' && csi_len_ == 0) {
        // The Linux console sends F1..F5 as ESC [ [ A..E: one more byte, never an arrow.
        state_ = State::kOtherFinal;
      } else if (byte >= 0x40 && byte <= 0x7E) {
        // Modifiers in the parameters (Ctrl+Up is ESC [ 1 ; 5 A) leave the arrow an arrow.
        keys.push_back(Arrow(byte));
        state_ = State::kGround;
      } else if (byte < 0x20 || byte > 0x3F || ++csi_len_ > kMaxCsiLen) {
        // Not a parameter or intermediate byte: the sequence was cut off by another key.
        keys.push_back(Key::kOther);
        state_ = State::kGround;
        if (byte < 0x20 || byte > 0x3F) Byte(byte, keys);
      }
      return;
    case State::kSs3:
    case State::kOtherFinal:
      // Arrows in application cursor mode; ESC O P.. are function keys.
      keys.push_back(byte < 0x20 || state_ == State::kOtherFinal ? Key::kOther : Arrow(byte));
      state_ = State::kGround;
      if (byte < 0x20) Byte(byte, keys);
      return;
    case State::kUtf8:
      if ((byte & 0xC0) == 0x80) {
        if (--utf8_left_ == 0) {
          keys.push_back(Key::kOther);
          state_ = State::kGround;
        }
      } else {
        keys.push_back(Key::kOther);
        state_ = State::kGround;
        Byte(byte, keys);
      }
      return;
  }
}

}  // namespace pager
