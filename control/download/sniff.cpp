/*
 * Guesses a MIME type from the leading bytes of a download. DetectContentType cuts the data to
 * kSniffLength and then tries these checks in a fixed order, returning the first hit: the HTML tag
 * list through MatchesHtml, the kSignatures table through Matches, the box check in IsMp4, and
 * then the kArchiveSignatures table. When nothing hits, a scan for IsBinaryByte bytes chooses
 * between octet-stream and UTF-8 text.
 */
#include "control/download/sniff.h"

#include <array>
#include <cstdint>

namespace download {

namespace {

bool IsWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool IsTagTerminator(unsigned char c) { return c == 0x20 || c == 0x3E; }

bool IsBinaryByte(unsigned char c) {
  // Bounds are inclusive. Bytes in the gaps, 0x1B among them, never count as binary, which is why
  // the test's escape-sequence text stays text/plain.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A byte pattern with a mask; `mask` empty means all 0xFF.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
  bool skip_whitespace = false;
};

// A non-empty mask must be as long as the pattern. Each data byte is ANDed with its mask byte
// before the compare, so a 0x00 mask byte accepts anything. The webp row therefore matches "RIFF",
// then any four size bytes such as the test's 0x10 0 0 0, then "WEBPVP".
bool Matches(std::string_view data, const Signature& s) {
  std::size_t i = 0;
  if (s.skip_whitespace) {
    while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  }
  // i never exceeds data.size(), so the subtraction cannot wrap. Data shorter than the pattern
  // after skipping, such as "GIF89" against "GIF89a", fails here.
  if (data.size() - i < s.pattern.size()) return false;
  for (std::size_t p = 0; p < s.pattern.size(); ++p, ++i) {
    unsigned char mask = s.mask.empty() ? 0xFF : static_cast<unsigned char>(s.mask[p]);
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(s.pattern[p])) {
      return false;
    }
  }
  return true;
}

// The HTML signatures: case-insensitive for letters, after leading whitespace, and followed by
// a tag-terminating byte.
bool MatchesHtml(std::string_view data, std::string_view tag) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  // The extra byte is the terminator read after the loop. Requiring it here keeps that read in
  // bounds, so input that ends right after a tag is not HTML.
  if (data.size() - i < tag.size() + 1) return false;
  for (std::size_t p = 0; p < tag.size(); ++p, ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[p]);
    if (t >= 'A' && t <= 'Z') c &= 0xDF;  // letters compare upper-cased
    if (c != t) return false;
  }
  // For "<htmlx" the five tag bytes match "<HTML", but the sixth byte fails IsTagTerminator, so
  // the data falls through to text. The same check keeps the "<B" row from matching "<BODY".
  return IsTagTerminator(static_cast<unsigned char>(data[i]));
}

using namespace std::string_view_literals;

constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// The table after the HTML rows, in the standard's order.
const Signature kSignatures[] = {
    {"<?xml"sv, {}, "text/xml"sv, true},
    {"%PDF-"sv, {}, "application/pdf"sv},
    {"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"sv},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    {"BM"sv, {}, "image/bmp"sv},
    {"GIF87a"sv, {}, "image/gif"sv},
    {"GIF89a"sv, {}, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"sv},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    // Audio and video.
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"sv},
    {".snd"sv, {}, "audio/basic"sv},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, {}, "audio/mpeg"sv},
    {"OggS\x00"sv, {}, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
};

// Font signatures are not part of these rules; the standard matches them only where a font
// is expected.
const Signature kArchiveSignatures[] = {
    // Archives.
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    {"PK\x03\x04"sv, {}, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
};

std::uint32_t BigEndian32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// The standard's "matches the signature for MP4" algorithm.
bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t box_size = BigEndian32(d, 0);
  // The box size read from the first four bytes must fit within the truncated data and be a
  // multiple of four. This also bounds the brand loop below.
  if (d.size() < box_size || box_size % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Compatible brands start at offset 16, four bytes apart. The test's 24-byte input has box size
  // 24 and "isom" at offset 8, so the loop checks 16 ("abcd") and then 20 ("mp41"), which matches.
  for (std::size_t at = 16; at < box_size; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtml(data, tag)) return "text/html; charset=utf-8";
  }
  for (const Signature& s : kSignatures) {
    if (Matches(data, s)) return std::string(s.type);
  }
  if (IsMp4(data)) return "video/mp4";
  for (const Signature& s : kArchiveSignatures) {
    if (Matches(data, s)) return std::string(s.type);
  }
  // This is reached only when no signature matched. Rows whose own bytes count as binary, such as
  // the icon rows or a UTF-16 BOM followed by NUL, therefore still win.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace download
