#include "control/download/decompress.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "control/setup/defaults.h"
#include "control/setup/lexical_path.h"

namespace download {

namespace {

using utils::Error;
using utils::Errorf;
using utils::Fail;
using utils::Result;

constexpr std::size_t kCopyBlock = 1 << 20;

// Tar type flags of the kinds libarchive reports, for the refusal message.
constexpr int kTypeHardLink = '1';
constexpr int kTypeSymlink = '2';
constexpr int kTypeCharDevice = '3';
constexpr int kTypeBlockDevice = '4';
constexpr int kTypeFifo = '6';

// Creator systems of a zip entry whose external attributes hold a Unix mode.
constexpr zip_uint8_t kZipCreatorMacOsX = 19;

std::string SysErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, SysErrorText(err));
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the result, so late write errors are not lost.
  int Close() {
    int rc = ::close(std::exchange(fd_, -1));
    return rc;
  }

 private:
  int fd_ = -1;
};

Result<void> WriteAll(int fd, const char* data, std::size_t size, std::string_view path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The destination folder and the paths beneath it. Paths are walked one element at a time
// from the destination with O_NOFOLLOW, so a symbolic link on disk can never lead a write out
// of the tree. The folder opened last is kept, since entries tend to follow their folders.
class Tree {
 public:
  static Result<Tree> Open(const std::string& destination) {
    Tree t;
    t.clean_ = setup::CleanPath(destination);
    t.prefix_ = t.clean_ == "/" ? "/" : t.clean_ + "/";
    t.root_ = UniqueFd(::open(t.clean_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!t.root_.Valid()) return Fail(SysError("open", t.clean_, errno));
    return t;
  }

  // The destination path of an entry and its path relative to the destination, or the
  // illegal-filepath error. `allow_root` accepts the destination itself.
  Result<std::pair<std::string, std::string>> Locate(std::string_view name, bool allow_root) const {
    std::string path = setup::JoinPath({clean_, name});
    if (allow_root && path == clean_) return std::pair{path, std::string()};
    if (!path.starts_with(prefix_) || path.size() == prefix_.size()) {
      return Fail(Errorf("{} is an illegal filepath", path));
    }
    std::string rel = path.substr(prefix_.size());
    return std::pair{std::move(path), std::move(rel)};
  }

  // The folder at `rel` ("" is the destination), made with `mode` where missing, parents
  // included. The descriptor stays valid until the next call.
  Result<int> Dir(std::string_view rel, mode_t mode) {
    if (rel.empty()) return root_.Get();
    if (cached_.Valid() && rel == cached_rel_) return cached_.Get();
    int base = root_.Get();
    std::size_t pos = 0;
    if (cached_.Valid() && rel.size() > cached_rel_.size() && rel.starts_with(cached_rel_) &&
        rel[cached_rel_.size()] == '/') {
      base = cached_.Get();
      pos = cached_rel_.size() + 1;
    }
    UniqueFd current;
    while (pos <= rel.size()) {
      std::size_t end = rel.find('/', pos);
      if (end == std::string_view::npos) end = rel.size();
      std::string element(rel.substr(pos, end - pos));
      int at = current.Valid() ? current.Get() : base;
      int fd = ::openat(at, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(at, element.c_str(), mode) != 0 && errno != EEXIST) {
          return Fail(SysError("mkdir", prefix_ + std::string(rel.substr(0, end)), errno));
        }
        fd = ::openat(at, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) return Fail(SysError("mkdir", prefix_ + std::string(rel.substr(0, end)), errno));
      current = UniqueFd(fd);
      pos = end + 1;
    }
    cached_ = std::move(current);
    cached_rel_ = std::string(rel);
    return cached_.Get();
  }

  // Creates or truncates the file at `rel` in its existing folder `dir`, never through a link.
  Result<UniqueFd> CreateFile(int dir, std::string_view rel, int access, mode_t mode,
                              std::string_view path) {
    std::string leaf(rel.substr(rel.rfind('/') + 1));
    int fd = ::openat(dir, leaf.c_str(), access | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Fail(SysError("open", path, errno));
    return UniqueFd(fd);
  }

  static std::string_view Parent(std::string_view rel) {
    auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  }

 private:
  std::string clean_;
  std::string prefix_;
  UniqueFd root_;
  std::string cached_rel_;
  UniqueFd cached_;
};

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string ArchiveText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// The tar type flag behind a libarchive entry kind; 0 for a regular file.
int TarTypeFlag(archive_entry* entry) {
  // libarchive reports a hard link with its target and no file type of its own.
  if (archive_entry_hardlink(entry) != nullptr) return kTypeHardLink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return 0;
    case AE_IFDIR:
      return '5';
    case AE_IFLNK:
      return kTypeSymlink;
    case AE_IFCHR:
      return kTypeCharDevice;
    case AE_IFBLK:
      return kTypeBlockDevice;
    case AE_IFIFO:
      return kTypeFifo;
    default:
      return static_cast<int>(archive_entry_filetype(entry) >> 12);
  }
}

// Feeds libarchive from a file descriptor and keeps the first bytes, so that a refused stream
// can be told apart: not gzip at all, or gzip without a tar inside. Works on pipes too.
struct Source {
  int fd = -1;
  std::vector<char> buffer;
  unsigned char header[10] = {};
  std::size_t header_size = 0;

  static la_ssize_t Read(archive* a, void* self, const void** out) {
    auto* s = static_cast<Source*>(self);
    ssize_t n;
    do {
      n = ::read(s->fd, s->buffer.data(), s->buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      archive_set_error(a, errno, "%s", SysErrorText(errno).c_str());
      return -1;
    }
    for (ssize_t i = 0; i < n && s->header_size < sizeof(header); ++i) {
      s->header[s->header_size++] = static_cast<unsigned char>(s->buffer[i]);
    }
    *out = s->buffer.data();
    return n;
  }

  // A gzip member starts with ID1 ID2, the deflate method and no reserved flag bits.
  bool GzipHeader() const {
    return header_size == sizeof(header) && header[0] == 0x1F && header[1] == 0x8B &&
           header[2] == 8 && (header[3] & 0xE0) == 0;
  }
};

class decompressor final : public Decompressor {
 public:
  Result<void> Decompress(const std::string& source, const std::string& destination,
                          std::string_view compress_type) override {
    {
      std::lock_guard lock(mu_);
      if (!decompressing_.emplace(source, destination).second) {
        return Fail(setup::ErrDecompressionInProgress);
      }
    }
    struct Release {
      decompressor* self;
      const std::string& source;
      ~Release() {
        std::lock_guard lock(self->mu_);
        self->decompressing_.erase(source);
      }
    } release{this, source};

    if (compress_type == "zip") {
      std::vector<std::string> written;
      return decompressZip(source, destination, written);
    }
    if (compress_type == "x-gzip") return decompressTarGz(source, destination);
    return Fail(Errorf("compression type {} is not suported", compress_type));
  }

 private:
  Result<void> decompressTarGz(const std::string& source, const std::string& destination) {
    UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) {
      return Fail(Errorf("error while opening source: {}", SysError("open", source, errno)));
    }
    Source input{file.Get(), std::vector<char>(kCopyBlock)};
    std::unique_ptr<archive, ReaderDeleter> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    // A gzip of nothing holds no entries, as an empty tar would; libarchive needs the "empty"
    // format to say so instead of refusing the stream.
    archive_read_support_format_empty(a.get());
    // Opening already bids for the format and so reads the first tar header: a failure is the
    // gzip reader's when the stream does not start as gzip, the tar reader's otherwise.
    int opened = archive_read_open(a.get(), &input, nullptr, &Source::Read, nullptr);
    if (!input.GzipHeader() ||
        (opened == ARCHIVE_OK && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)) {
      return Fail(Errorf("error setting new reader: {}", "invalid gzip header"));
    }
    if (opened != ARCHIVE_OK) {
      return Fail(Errorf("error reading next entry: {}", ArchiveText(a.get())));
    }
    auto tree = Tree::Open(destination);
    if (!tree) return Fail(Errorf("error creating sub-directory: {}", tree.error()));

    for (;;) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) return {};
      if (rc < ARCHIVE_WARN) {
        return Fail(Errorf("error reading next entry: {}", ArchiveText(a.get())));
      }
      const char* raw_name = archive_entry_pathname(entry);
      std::string name = raw_name != nullptr ? raw_name : "";
      int flag = TarTypeFlag(entry);
      if (flag == 0) {
        if (auto ok = ExtractTarFile(a.get(), entry, *tree, name); !ok) return ok;
      } else if (flag == '5') {
        auto where = tree->Locate(name, true);
        if (!where) return Fail(where.error());
        // Folders are made with their missing parents: archives made from a sub-folder list
        // "a/b/" without "a/".
        if (auto dir = tree->Dir(where->second, 0755); !dir) {
          return Fail(Errorf("error creating sub-directory: {}", dir.error()));
        }
      } else {
        return Fail(Errorf("decompressing: uknown type: {} in {}", flag, name));
      }
    }
  }

  Result<void> ExtractTarFile(archive* a, archive_entry* entry, Tree& tree,
                              const std::string& name) {
    auto where = tree.Locate(name, false);
    if (!where) return Fail(where.error());
    const auto& [path, rel] = *where;
    auto dir = tree.Dir(Tree::Parent(rel), 0755);
    if (!dir) return Fail(Errorf("error creating sub-directory: {}", dir.error()));
    auto file = tree.CreateFile(*dir, rel, O_RDWR, 0666, path);
    if (!file) return Fail(Errorf("error creating destination file: {}", file.error()));

    la_int64_t written = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(a, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) {
        return Fail(Errorf("error copying content into destination file: {}", ArchiveText(a)));
      }
      // Sparse entries skip their holes.
      if (offset != written && ::lseek(file->Get(), offset, SEEK_SET) < 0) {
        return Fail(Errorf("error copying content into destination file: {}",
                           SysError("seek", path, errno)));
      }
      if (auto ok = WriteAll(file->Get(), static_cast<const char*>(block), size, path); !ok) {
        return Fail(Errorf("error copying content into destination file: {}", ok.error()));
      }
      written = offset + static_cast<la_int64_t>(size);
    }
    la_int64_t total = archive_entry_size(entry);
    if (archive_entry_size_is_set(entry) && total > written &&
        ::ftruncate(file->Get(), total) != 0) {
      return Fail(Errorf("error copying content into destination file: {}",
                         SysError("truncate", path, errno)));
    }
    // Only the read, write and execute bits: never set-user-id, set-group-id or sticky.
    if (::fchmod(file->Get(), archive_entry_perm(entry) & 0777) != 0) {
      return Fail(Errorf("error granting permissions over destination file: {}",
                         SysError("chmod", path, errno)));
    }
    if (file->Close() != 0) {
      return Fail(Errorf("error copying content into destination file: {}",
                         SysError("close", path, errno)));
    }
    return {};
  }

  // Entries are taken in the order of the central directory, which is the archive's own
  // account of its content (libzip walks it by index).
  Result<void> decompressZip(const std::string& source, const std::string& destination,
                             std::vector<std::string>& written) {
    int code = 0;
    std::unique_ptr<zip_t, ZipDeleter> za(zip_open(source.c_str(), ZIP_RDONLY, &code));
    if (!za) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      Error err(zip_error_strerror(&error));
      zip_error_fini(&error);
      return Fail(err);
    }
    auto tree = Tree::Open(destination);
    if (!tree) return Fail(tree.error());
    std::vector<char> buffer(kCopyBlock);
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
      const char* raw_name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
      if (raw_name == nullptr) return Fail(Error(zip_strerror(za.get())));
      std::string name = raw_name;
      auto where = tree->Locate(name, false);
      if (!where) return Fail(where.error());
      const auto& [path, rel] = *where;
      written.push_back(path);

      zip_uint8_t opsys = 0;
      zip_uint32_t attributes = 0;
      zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attributes);
      bool is_dir = name.ends_with('/');
      mode_t perm;
      if (opsys == ZIP_OPSYS_UNIX || opsys == kZipCreatorMacOsX) {
        mode_t mode = attributes >> 16;
        is_dir = is_dir || S_ISDIR(mode);
        perm = mode & 0777;
      } else {
        // MS-DOS attributes: 0x10 marks a folder, 0x01 a read-only file.
        is_dir = is_dir || (attributes & 0x10) != 0;
        perm = (attributes & 0x01) != 0 ? 0444 : 0666;
      }
      if (is_dir) {
        (void)tree->Dir(rel, 0777);
        continue;
      }
      auto dir = tree->Dir(Tree::Parent(rel), 0777);
      if (!dir) return Fail(dir.error());
      // Links and special files become plain files holding the entry's bytes.
      auto file = tree->CreateFile(*dir, rel, O_WRONLY, perm, path);
      if (!file) return Fail(file.error());
      std::unique_ptr<zip_file_t, ZipFileDeleter> content(zip_fopen_index(za.get(), i, 0));
      if (!content) return Fail(Error(zip_strerror(za.get())));
      for (;;) {
        zip_int64_t n = zip_fread(content.get(), buffer.data(), buffer.size());
        if (n < 0) return Fail(Error(zip_file_strerror(content.get())));
        if (n == 0) break;
        if (auto ok = WriteAll(file->Get(), buffer.data(), static_cast<std::size_t>(n), path);
            !ok) {
          return ok;
        }
      }
      if (file->Close() != 0) return Fail(SysError("close", path, errno));
    }
    return {};
  }

  std::mutex mu_;
  std::map<std::string, std::string> decompressing_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Decompressor> NewDecompressor() { return std::make_shared<decompressor>(); }

}  // namespace download
