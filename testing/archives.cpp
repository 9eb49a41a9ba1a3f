/*
 * Builds archive files for tests with libarchive: gzip-compressed tar, zip, and bare gzip. Write
 * opens a writer in the chosen format, and WriteEntries emits each entry's header and data in span
 * order. For zip, the closed file is then reopened with libzip, and MarkSpecialZipEntries puts the
 * Unix type of fifos and device nodes into the external attributes. Writers and entries are held
 * by unique_ptr, so they are freed on every early error return.
 */
#include "testing/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zip.h>

#include <memory>

namespace fixtures {

namespace {

using utils::Errorf;
using utils::Fail;

// Deleters let unique_ptr free the libarchive writer and entry on every return path, failures
// included.
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Writer = std::unique_ptr<archive, WriterDeleter>;
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

// Prefixes libarchive's last error text with `what`, so formatting never receives a null pointer
// when no text is recorded.
utils::Error ArchiveError(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Errorf("{}: {}", what, text != nullptr ? text : "unknown libarchive error");
}

// A hard link maps to the regular-file type, because a tar hard-link header is a regular entry
// that carries a link name. The return after the switch covers values outside the enum.
unsigned TypeBits(EntryKind kind) {
  switch (kind) {
    case EntryKind::File:
    case EntryKind::Hardlink:
      return AE_IFREG;
    case EntryKind::Dir:
      return AE_IFDIR;
    case EntryKind::Symlink:
      return AE_IFLNK;
    case EntryKind::Fifo:
      return AE_IFIFO;
    case EntryKind::CharDevice:
      return AE_IFCHR;
    case EntryKind::BlockDevice:
      return AE_IFBLK;
  }
  return AE_IFREG;
}

bool IsSpecial(EntryKind kind) {
  return kind == EntryKind::Fifo || kind == EntryKind::CharDevice || kind == EntryKind::BlockDevice;
}

// Entries are written strictly in span order, one per item, and the zip index used by
// MarkSpecialZipEntries relies on that.
utils::Result<void> WriteEntries(archive* a, std::span<const ArchiveEntry> entries, bool zip) {
  for (const ArchiveEntry& item : entries) {
    Entry entry(archive_entry_new());
    archive_entry_copy_pathname(entry.get(), item.name.c_str());
    // libarchive's zip writer refuses special files: they go in as empty files and get their
    // Unix type afterwards (see MarkSpecialZipEntries).
    bool plain = zip && IsSpecial(item.kind);
    archive_entry_set_filetype(entry.get(), plain ? AE_IFREG : TypeBits(item.kind));
    // The mask keeps permission, set-id and sticky bits and drops any type bits in `mode`; the
    // type comes only from the kind.
    archive_entry_set_perm(entry.get(), item.mode & 07777);
    // Every entry gets the same fixed modification time, so entry times do not depend on when the
    // test runs.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    std::string_view data;
    switch (item.kind) {
      case EntryKind::File:
        data = item.content;
        break;
      case EntryKind::Symlink:
        archive_entry_copy_symlink(entry.get(), item.link_target.c_str());
        break;
      case EntryKind::Hardlink:
        archive_entry_copy_hardlink(entry.get(), item.link_target.c_str());
        // Zip keeps a hard link as a plain entry whose content is the link's target.
        if (zip) data = item.link_target;
        break;
      case EntryKind::CharDevice:
      case EntryKind::BlockDevice:
        if (plain) break;
        // Tar device entries get fixed major and minor numbers; zip's empty regular entries carry
        // none.
        archive_entry_set_rdevmajor(entry.get(), 1);
        archive_entry_set_rdevminor(entry.get(), 3);
        break;
      default:
        break;
    }
    // The size is the data actually written. A tar symlink to "a" has size 0, while a zip hard
    // link to "a" has size 1 and content "a".
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    // Only codes below ARCHIVE_WARN (failed or fatal) abort, so a warning still lets the entry
    // through.
    if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) {
      return Fail(ArchiveError(a, "write header of " + item.name));
    }
    // archive_write_data returns the number of bytes taken, and anything short of the full size
    // fails. Empty data is never passed.
    if (!data.empty() &&
        archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      return Fail(ArchiveError(a, "write data of " + item.name));
    }
  }
  return {};
}

// The writer must be opened before any entry and closed afterwards. Closing flushes buffered data
// and can fail, so its result is checked too.
utils::Result<void> Write(const std::string& path, std::span<const ArchiveEntry> entries,
                          bool zip) {
  Writer a(archive_write_new());
  if (zip) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
  }
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get(), "open " + path));
  }
  if (auto ok = WriteEntries(a.get(), entries, zip); !ok) return ok;
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Fail(ArchiveError(a.get(), "close"));
  return {};
}

// Gives the special entries of a zip written by Write their Unix type in the external
// attributes, as Unix zip tools record them.
utils::Result<void> MarkSpecialZipEntries(const std::string& path,
                                          std::span<const ArchiveEntry> entries) {
  // Reopening the zip is skipped when no entry is special.
  bool any = false;
  for (const auto& e : entries) any = any || IsSpecial(e.kind);
  if (!any) return {};
  int code = 0;
  zip_t* za = zip_open(path.c_str(), 0, &code);
  if (za == nullptr) return Fail(Errorf("zip_open {}: error {}", path, code));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!IsSpecial(entries[i].kind)) continue;
    // The Unix type and mode go in the upper 16 bits of the external attributes. For a fifo with
    // mode 0644 this is (AE_IFIFO | 0644) << 16.
    zip_uint32_t mode = TypeBits(entries[i].kind) | (entries[i].mode & 07777);
    // Index i is the span position, which equals the zip entry index because Write added one entry
    // per item in order.
    if (zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
      utils::Error err = Errorf("set attributes of {}: {}", entries[i].name, zip_strerror(za));
      zip_discard(za);
      return Fail(err);
    }
  }
  // zip_close writes the changed attributes back. If it fails, the handle is still open and is
  // discarded.
  if (zip_close(za) != 0) {
    utils::Error err = Errorf("zip_close {}: {}", path, zip_strerror(za));
    zip_discard(za);
    return Fail(err);
  }
  return {};
}

}  // namespace

utils::Result<void> WriteTarGz(const std::string& path, std::span<const ArchiveEntry> entries) {
  return Write(path, entries, false);
}

utils::Result<void> WriteZip(const std::string& path, std::span<const ArchiveEntry> entries) {
  // The zip must be complete and closed by Write before libzip reopens it.
  if (auto ok = Write(path, entries, true); !ok) return ok;
  return MarkSpecialZipEntries(path, entries);
}

// The raw format writes one entry's data as the whole stream, giving gzip with no tar headers
// inside. A header with the size is still required before the data, and empty content skips the
// data call.
utils::Result<void> WriteGzip(const std::string& path, std::string_view content) {
  Writer a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_raw(a.get());
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get(), "open " + path));
  }
  Entry entry(archive_entry_new());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
  if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) {
    return Fail(ArchiveError(a.get(), "write header"));
  }
  if (!content.empty() && archive_write_data(a.get(), content.data(), content.size()) !=
                              static_cast<la_ssize_t>(content.size())) {
    return Fail(ArchiveError(a.get(), "write data"));
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Fail(ArchiveError(a.get(), "close"));
  return {};
}

// Gives the special entries of a zip written by Write their Unix type in the external
// attributes, as Unix zip tools record them.
utils::Result<void> MarkSpecialZipEntries(const std::string& path,
                                          std::span<const ArchiveEntry> entries) {
  bool any = false;
  for (const auto& e : entries) any = any || IsSpecial(e.kind);
  if (!any) return {};
  int code = 0;
  zip_t* za = zip_open(path.c_str(), 0, &code);
  if (za == nullptr) return Fail(Errorf("zip_open {}: error {}", path, code));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!IsSpecial(entries[i].kind)) continue;
    zip_uint32_t mode = TypeBits(entries[i].kind) | (entries[i].mode & 07777);
    if (zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
      utils::Error err = Errorf("set attributes of {}: {}", entries[i].name, zip_strerror(za));
      zip_discard(za);
      return Fail(err);
    }
  }
  if (zip_close(za) != 0) {
    utils::Error err = Errorf("zip_close {}: {}", path, zip_strerror(za));
    zip_discard(za);
    return Fail(err);
  }
  return {};
}

}  // namespace fixtures
