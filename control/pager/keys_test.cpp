/*
 * Each table case runs twice, once as a single Feed and once one byte per Feed, both followed by
 * Flush, so a key must decode the same however the terminal splits its reads. A separate test
 * shows a lone Esc staying pending and emitting nothing until the bytes after it complete an
 * arrow.
 */
#include "control/pager/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pager {
namespace {

struct KeyCase {
  std::string name;
  std::string bytes;
  std::vector<Key> want;
};

class KeyDecoderTest : public testing::TestWithParam<KeyCase> {};

// The bytes arrive in one read, then the escape wait runs out.
TEST_P(KeyDecoderTest, InOneRead) {
  const KeyCase& c = GetParam();
  KeyDecoder decoder;
  std::vector<Key> keys;
  decoder.Feed(c.bytes, keys);
  decoder.Flush(keys);
  EXPECT_EQ(keys, c.want);
  // After Flush the decoder must be in its ground state for every case, or a leftover byte would
  // join the next read's key.
  EXPECT_FALSE(decoder.Pending());
}

// The same bytes one read at a time, as a slow link may deliver them.
TEST_P(KeyDecoderTest, ByteByByte) {
  const KeyCase& c = GetParam();
  KeyDecoder decoder;
  std::vector<Key> keys;
  // Each one-byte string is its own Feed call, so the sequence state must carry across calls:
  // "\x1b[1;5A" passes through kEscape, then kCsi for '1', ';' and '5', and only 'A' emits kUp.
  for (char b : c.bytes) decoder.Feed(std::string(1, b), keys);
  decoder.Flush(keys);
  EXPECT_EQ(keys, c.want);
}

using enum Key;
// The lambda makes each case name the test name, so names must be unique identifiers. In
// CutOffSequenceThenEsc, ESC [ enters kCsi, the second ESC ends it as kOther and is fed again, and
// Flush turns the pending kEscape into kEsc.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyDecoderTest,
    testing::Values(
        KeyCase{"Esc", "\x1b", {kEsc}}, KeyCase{"CtrlC", "\x03", {kCtrlC}},
        KeyCase{"EnterCr", "\r", {kEnter}}, KeyCase{"EnterLf", "\n", {kEnter}},
        KeyCase{"Arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {kUp, kDown, kRight, kLeft}},
        KeyCase{"ApplicationArrows", "\x1bOA\x1bOB\x1bOC\x1bOD", {kUp, kDown, kRight, kLeft}},
        KeyCase{"ModifiedArrow", "\x1b[1;5A", {kUp}}, KeyCase{"Letters", "ab", {kOther, kOther}},
        KeyCase{"Space", " ", {kOther}},
        KeyCase{
            "PageUpDownHomeEnd", "\x1b[5~\x1b[6~\x1b[H\x1b[F", {kOther, kOther, kOther, kOther}},
        KeyCase{"FunctionKeys", "\x1bOP\x1b[15~\x1b[[A", {kOther, kOther, kOther}},
        KeyCase{"MultiByteCharacterIsOneKey", "\xC3\xA4\xE2\x82\xAC", {kOther, kOther}},
        KeyCase{"EscEsc", "\x1b\x1b", {kEsc, kEsc}},
        KeyCase{"AltLetterIsLetter", "\x1bx", {kOther}},
        KeyCase{"AltCtrlCStillQuits", "\x1b\x03", {kCtrlC}},
        KeyCase{"CutOffSequenceThenEsc", "\x1b[\x1b", {kOther, kEsc}},
        KeyCase{"EscThenArrow", "\x1b\x1b[B", {kEsc, kDown}}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// No Flush here: the final byte completes the key itself, so Pending turns false with no timeout.
TEST(KeyDecoder, LoneEscWaitsForFlush) {
  KeyDecoder decoder;
  std::vector<Key> keys;
  decoder.Feed("\x1b", keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(decoder.Pending());
  decoder.Feed("[", keys);
  EXPECT_TRUE(keys.empty());
  decoder.Feed("A", keys);
  EXPECT_EQ(keys, std::vector<Key>{kUp});
  EXPECT_FALSE(decoder.Pending());
}

}  // namespace
}  // namespace pager
