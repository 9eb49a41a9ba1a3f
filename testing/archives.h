#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "control/utils/error.h"

namespace fixtures {

// The kinds of archive entries a test can ask for. Zip has no native link or special-file
// entries: a link is stored the way Unix zip tools store it (the target as the content, the
// link type in the Unix mode), a special file as an entry whose Unix mode names its type.
enum class EntryKind : std::uint8_t { File, Dir, Symlink, Hardlink, Fifo, CharDevice, BlockDevice };

struct ArchiveEntry {
  // Stored exactly as given: "../x", "/abs", "./" and other hostile names are kept.
  std::string name{};
  EntryKind kind = EntryKind::File;
  std::string content{};      // File: the bytes
  unsigned mode = 0644;       // permission bits, set-id and sticky bits included if asked for
  std::string link_target{};  // Symlink and Hardlink
};

// Write a gzip-compressed tar (pax format) or a zip archive with the entries in the given
// order. Errors carry libarchive's text.
[[nodiscard]] utils::Result<void> WriteTarGz(const std::string& path,
                                             std::span<const ArchiveEntry> entries);
[[nodiscard]] utils::Result<void> WriteZip(const std::string& path,
                                           std::span<const ArchiveEntry> entries);
// Gzip-compresses `content` as it is, with no tar inside.
[[nodiscard]] utils::Result<void> WriteGzip(const std::string& path, std::string_view content);

}  // namespace fixtures
