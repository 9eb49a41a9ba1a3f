#pragma once

#include <string>
#include <string_view>

namespace download {

// How many leading bytes the content-type detection looks at.
inline constexpr std::size_t kSniffLength = 512;

// The MIME type of `data` by the WHATWG MIME Sniffing Standard's rules for identifying an
// unknown MIME type (scriptable types allowed): HTML, XML and PDF signatures, PostScript,
// text byte-order marks, images, audio and video, archives, then "text/plain;
// charset=utf-8" when no binary byte occurs and "application/octet-stream" otherwise. Only the
// first kSniffLength bytes are considered. Empty data is text. Never fails.
std::string DetectContentType(std::string_view data);

}  // namespace download
