/*
 * Tests DecodeControlCommand on hand-built wire bytes. Varint, Tag, Len and Uint make up a small
 * encoder, and their outputs are concatenated into each input so that every case shows its layout.
 * The first test checks each failure text, and the rest check what a successful decode keeps.
 */
#include "control/rpc/decode.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace rpc {
namespace {

// A tiny wire writer so that each case shows its bytes.
std::string Varint(std::uint64_t v) {
  // Writes seven bits per byte, low group first, with the high bit set on every byte but the last.
  // For example, 300 becomes AC 02.
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
std::string Tag(int field, int wire_type) {
  // Field 3 with wire type 2 gives (3 << 3) | 2 = 26, one byte.
  return Varint(static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire_type));
}
std::string Len(int field, const std::string& body) {
  // The length is the byte count of body, so nesting Len calls builds nested messages.
  return Tag(field, 2) + Varint(body.size()) + body;
}
// A varint field: wire type 0 followed by the value.
std::string Uint(int field, std::uint64_t v) { return Tag(field, 0) + Varint(v); }

// The ten 0x80 bytes use up shifts 0 to 63, so the decoder reports overflow before it reads the
// final byte.
const std::string kOverlong = std::string(10, '\x80') + '\x01';   // 11 bytes: more than 64 bits
// Nine 0xFF bytes give 63 one-bits and the final 0x01 sets bit 63, giving 2^64-1, which the
// decoder reads as -1.
const std::string kMinusOne = std::string(9, '\xff') + '\x01';    // 2^64-1 as a length

TEST(DecodeControlCommandTest, FailsWithTheProtocolTexts) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  // Tag 0 and end-group tags are rejected before any field is looked at. The other cases reach a
  // member and fail on its wire type, its length or its nested contents, and the error names the
  // innermost message being read. For example, in entry end group the entry reader sends the tag
  // to Reader::Skip, which gives the end-of-group text.
  const Case cases[] = {
      {"tag 0", std::string(1, '\0'), "proto: ControlCommand: illegal tag 0 (wire type 0)"},
      {"tag 0 delimited", "\x02", "proto: ControlCommand: illegal tag 0 (wire type 2)"},
      {"end group", Tag(1, 4), "proto: ControlCommand: wiretype end group for non-group"},
      {"member as varint", Uint(3, 5), "proto: wrong wireType = 0 for field Status"},
      {"member as fixed32", Tag(6, 5) + "abcd", "proto: wrong wireType = 5 for field Delete"},
      {"overlong tag", kOverlong, "proto: integer overflow"},
      {"negative length", Tag(3, 2) + kMinusOne, "proto: negative length found during unmarshaling"},
      {"truncated member", Tag(3, 2) + Varint(5) + "ab", "unexpected EOF"},
      {"tag alone", Tag(3, 2), "unexpected EOF"},
      {"unskippable", Tag(9, 6), "proto: illegal wireType 6"},
      {"unterminated group", Tag(9, 3) + Uint(1, 1), "unexpected EOF"},
      {"truncated fixed64", Tag(9, 1) + "abc", "unexpected EOF"},
      // Nested messages name themselves and their fields.
      {"start id delimited", Len(2, Len(1, "x")), "proto: wrong wireType = 2 for field AgentId"},
      {"start tag 0", Len(2, std::string(1, '\0')), "proto: StartRequest: illegal tag 0 (wire type 0)"},
      {"start config varint", Len(2, Uint(2, 1)),
       "proto: wrong wireType = 0 for field Configuration"},
      {"status overlong id", Len(3, Tag(1, 0) + kOverlong), "proto: integer overflow"},
      {"stop end group", Len(5, Tag(2, 4)), "proto: StopRequest: wiretype end group for non-group"},
      {"install url varint", Len(1, Uint(2, 1)), "proto: wrong wireType = 0 for field Url"},
      {"install url negative", Len(1, Tag(2, 2) + kMinusOne),
       "proto: negative length found during unmarshaling"},
      {"install truncated id", Len(1, Tag(1, 0) + "\x80"), "unexpected EOF"},
      {"install end group", Len(1, Tag(3, 4)),
       "proto: InstallRequest: wiretype end group for non-group"},
      {"options varint", Len(1, Uint(3, 1)), "proto: wrong wireType = 0 for field Options"},
      {"struct tag 0", Len(1, Len(3, std::string(1, '\0'))),
       "proto: Struct: illegal tag 0 (wire type 0)"},
      {"fields varint", Len(1, Len(3, Uint(1, 1))), "proto: wrong wireType = 0 for field Fields"},
      {"entry end group", Len(1, Len(3, Len(1, Tag(3, 4)))), "proto: unexpected end of group"},
      {"entry unskippable", Len(1, Len(3, Len(1, Tag(3, 7)))), "proto: illegal wireType 7"},
      {"entry truncated key", Len(1, Len(3, Len(1, Tag(1, 2) + Varint(9) + "k"))),
       "unexpected EOF"},
      {"value string varint", Len(1, Len(3, Len(1, Len(1, "k") + Len(2, Uint(3, 1))))),
       "proto: wrong wireType = 0 for field StringValue"},
      {"value truncated number", Len(1, Len(3, Len(1, Len(1, "k") + Len(2, Tag(2, 1) + "1234")))),
       "unexpected EOF"},
      {"list value tag 0",
       Len(1, Len(3, Len(1, Len(1, "k") + Len(2, Len(6, std::string(1, '\0')))))),
       "proto: ListValue: illegal tag 0 (wire type 0)"},
  };
  // ASSERT_FALSE ends the whole test at the first case that decodes, so the cases after it are
  // then not checked.
  for (const Case& c : cases) {
    auto got = DecodeControlCommand(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(DecodeControlCommandTest, EmptyAndUnknownCommandsHaveNoMember) {
  // Covers empty input, an unknown varint field 7, an unknown length-delimited field 7, and a
  // group 9 wrapping a field: each is skipped or absent, and no member is set.
  for (const std::string& bytes :
       {std::string(), Uint(7, 1), Len(7, "newer"), Tag(9, 3) + Uint(1, 1) + Tag(9, 4)}) {
    auto got = DecodeControlCommand(bytes);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->command_case(), agency::ControlCommand::COMMAND_NOT_SET);
  }
}

TEST(DecodeControlCommandTest, TheLastMemberWinsWhole) {
  // Sends start with id 1 and cfg, then status 9, then start with id 2, then a start holding only
  // unknown field 9. The last start wins alone, so agentid is 0 and configuration is empty.
  auto got = DecodeControlCommand(Len(2, Uint(1, 1) + Len(2, "cfg")) + Len(3, Uint(1, 9)) +
                                  Len(2, Uint(1, 2)) + Len(2, Uint(9, 4)));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->command_case(), agency::ControlCommand::kStart);
  // Replaced, not merged: the first start's configuration is gone.
  EXPECT_EQ(got->start().agentid(), 0u);
  EXPECT_EQ(got->start().configuration(), "");
}

TEST(DecodeControlCommandTest, KeepsInstallBytesThatAreNotUtf8) {
  // The url, map key and string value all carry bytes that are not valid UTF-8, and they must come
  // back unchanged.
  std::string url = "http://h/p\xff\xfe.tgz";
  std::string key = "k\xc3";
  std::string number(8, '\0');
  number[6] = '\xf0';
  number[7] = '\x3f';  // 1.0, little-endian
  // A fields entry with key k\xc3 and a Value whose string_value (field 3) holds the bytes v\x80.
  std::string entry = Len(1, key) + Len(2, Len(3, "v\x80"));
  // Key l maps to a list_value (field 6) holding a number (field 2) and a bool true (field 4).
  std::string list = Len(1, "l") + Len(2, Len(6, Len(1, Tag(2, 1) + number) + Len(1, Uint(4, 1))));
  auto got = DecodeControlCommand(
      Len(1, Uint(1, 42) + Len(2, url) + Len(3, Len(1, entry)) + Len(3, Len(1, list))));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const auto& install = got->install();
  EXPECT_EQ(install.agentid(), 42u);
  EXPECT_EQ(install.url(), url);
  // Both options fields merged into one Struct.
  ASSERT_EQ(install.options().fields().size(), 2u);
  EXPECT_EQ(install.options().fields().at(key).string_value(), "v\x80");
  const auto& values = install.options().fields().at("l").list_value().values();
  ASSERT_EQ(values.size(), 2);
  EXPECT_EQ(values[0].number_value(), 1.0);
  EXPECT_TRUE(values[1].bool_value());
}

}  // namespace
}  // namespace rpc
