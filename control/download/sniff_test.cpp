/*
 * Checks DetectContentType against a table of labelled inputs that reach each step of its decision
 * order. It then checks that only the first kSniffLength bytes count and that a signature longer
 * than the data never matches. The `s` literal suffix keeps embedded NUL bytes that a plain C
 * string would end at.
 */
#include "control/download/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace download {
namespace {

using namespace std::string_literals;

struct Case {
  std::string name;
  std::string data;
  std::string type;
};

TEST(DetectContentTypeTest, FollowsTheUnknownTypeRules) {
  // The gzip and zip negative rows miss their signatures and fall through to the binary scan,
  // which their NUL bytes turn into octet-stream. The UTF-16 BOM rows also hold NUL yet keep their
  // type, because signatures are tried first.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
      {"text with escape byte 1B", "a\x1b[0m", "text/plain; charset=utf-8"},
      {"utf-8 text", "caf\xc3\xa9", "text/plain; charset=utf-8"},
      {"binary byte", "abc\x01", "application/octet-stream"},
      {"nul byte", "\0"s, "application/octet-stream"},
      {"gzip", "\x1f\x8b\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"gzip needs deflate method", "\x1f\x8b\x07\0"s, "application/octet-stream"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"empty zip is not a zip", "PK\x05\x06"s + std::string(18, '\0'), "application/octet-stream"},
      {"rar", "Rar!\x1a\x07\0"s, "application/x-rar-compressed"},
      {"html", "  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html tag case-insensitive", "<hTmL>", "text/html; charset=utf-8"},
      {"html needs terminator", "<htmlx", "text/plain; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xfe\xff\0a"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom",
       "\xff\xfe"
       "a\0"s,
       "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1a\n", "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"gif", "GIF89a", "image/gif"},
      {"bmp", "BM", "image/bmp"},
      {"icon", "\0\0\1\0"s, "image/x-icon"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF\x10\0\0\0"
       "AVI LIST"s,
       "video/avi"},
      {"ogg", "OggS\0"s, "application/ogg"},
      {"mp3 with id3", "ID3\x03", "audio/mpeg"},
      {"webm", "\x1a\x45\xdf\xa3", "video/webm"},
      {"midi", "MThd\0\0\0\x06"s, "audio/midi"},
      {"mp4",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0mp41isom"s,
       "video/mp4"},
      {"mp4 brand later",
       "\0\0\0\x18"
       "ftypisom\0\0\0\0"
       "abcdmp41"s,
       "video/mp4"},
      {"ttf is not sniffed", "\0\1\0\0"s, "application/octet-stream"},
  };
  // The case name is streamed into each failure so that a failing row can be told apart.
  for (const Case& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.type) << c.name;
  }
}

TEST(DetectContentTypeTest, LooksOnlyAtTheFirst512Bytes) {
  // This is 512 'a' bytes plus one binary byte. Truncation drops the extra byte, so the result is
  // text. Overwriting the last kept byte instead makes it octet-stream.
  std::string text(kSniffLength, 'a');
  EXPECT_EQ(DetectContentType(text + "\x01"), "text/plain; charset=utf-8");
  text.back() = '\x01';
  EXPECT_EQ(DetectContentType(text), "application/octet-stream");
}

TEST(DetectContentTypeTest, SignaturesLongerThanTheDataDoNotMatch) {
  // "GIF89" is one byte short of the GIF rows and stays text. The two gzip bytes are short of the
  // three-byte row, and 0x1F is a binary byte, so that input ends as octet-stream.
  EXPECT_EQ(DetectContentType("GIF89"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("\x1f\x8b"), "application/octet-stream");
}

}  // namespace
}  // namespace download
