/*
 * Tests for the decompressor. PackageFixture writes an archive with the fixtures writers into the
 * package root, then unpacks it into that same root, the way the install pipeline lays them out.
 * DecompressTest runs each shared case once per format. TarTest and ZipTest hold the behaviour of
 * one format only: tar type flags and error prefixes, damaged streams, concurrent calls on one
 * source, and zip link handling. Each test reads back results with lstat-based helpers, so links
 * on disk are seen as links.
 */
#include "control/download/decompress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/setup/defaults.h"
#include "testing/archives.h"
#include "testing/temp_dir.h"

namespace download {
namespace {

using fixtures::ArchiveEntry;
using fixtures::EntryKind;
using fixtures::ReadFile;
using fixtures::TempDir;
using fixtures::WriteFile;
namespace fs = std::filesystem;

enum class Format { TarGz, Zip };

// These strings are the only compress_type values Decompress accepts; any other kind fails, as
// UnknownKindIsRefused shows.
std::string Kind(Format f) { return f == Format::TarGz ? "x-gzip" : "zip"; }

// lstat reports a link's own mode, not its target's. Keeping 07777 lets set-user-id, set-group-id
// or sticky bits show if they leaked. When stat fails, the EXPECT records it and the zeroed mode
// returns 0.
unsigned Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// lstat makes a dangling link count as existing, so a link left by an entry cannot hide.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A package root and an archive inside it, as the install pipeline lays them out.
class PackageFixture {
 protected:
  // The fixed umask makes expected modes stable. Zip files are opened with the entry's permission
  // bits, which the umask then masks. The archive lives inside root_, so root_ is never empty
  // before unpacking.
  void Use(Format format) {
    ::umask(022);
    format_ = format;
    fs::create_directory(root_);
    archive_ = dir_.Join(format == Format::TarGz ? "root/pkg.tar.gz" : "root/pkg.zip");
  }

  void Build(const std::vector<ArchiveEntry>& entries) {
    auto ok = format_ == Format::TarGz ? fixtures::WriteTarGz(archive_, entries)
                                       : fixtures::WriteZip(archive_, entries);
    ASSERT_TRUE(ok) << ok.error().Message();
  }

  utils::Result<void> Unpack() { return decompressor_->Decompress(archive_, root_, Kind(format_)); }

  Format format_ = Format::TarGz;
  TempDir dir_;
  // dir_ is declared before root_, so it is constructed first; reordering these members would join
  // against an unmade temp folder.
  std::string root_ = dir_.Join("root");
  std::string archive_;
  std::shared_ptr<Decompressor> decompressor_ = NewDecompressor();
};

// SetUp picks the format from the test parameter, so each TEST_P body runs once per format.
class DecompressTest : public PackageFixture, public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override { Use(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Formats, DecompressTest, ::testing::Values(Format::TarGz, Format::Zip),
                         [](const auto& info) {
                           return info.param == Format::TarGz ? "TarGz" : "Zip";
                         });

// The second "bin/" checks that a folder already on disk is accepted. setid 06755 must arrive as
// 0755 and sticky 01644 as 0644, since only the 0777 bits are kept.
TEST_P(DecompressTest, UnpacksFoldersFilesAndPermissionBits) {
  Build({
      {.name = "bin/", .kind = EntryKind::Dir, .mode = 0755},
      {.name = "bin/agent", .content = "#!/bin/sh\necho hi\n", .mode = 0750},
      {.name = "deep/er/data.txt", .content = "payload", .mode = 0640},
      {.name = "setid", .content = "x", .mode = 06755},
      {.name = "sticky", .content = "y", .mode = 01644},
      {.name = "empty", .content = "", .mode = 0600},
      {.name = "bin/", .kind = EntryKind::Dir, .mode = 0755},
  });
  // Unpack runs a second time only to build the failure message.
  ASSERT_TRUE(Unpack()) << Unpack().error().Message();
  EXPECT_EQ(ReadFile(root_ + "/bin/agent"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(Perm(root_ + "/bin/agent"), 0750u);
  EXPECT_EQ(ReadFile(root_ + "/deep/er/data.txt"), "payload");
  EXPECT_EQ(Perm(root_ + "/deep/er/data.txt"), 0640u);
  EXPECT_EQ(Perm(root_ + "/setid"), 0755u);
  EXPECT_EQ(Perm(root_ + "/sticky"), 0644u);
  EXPECT_EQ(ReadFile(root_ + "/empty"), "");
  EXPECT_TRUE(fs::is_directory(root_ + "/deep/er"));
  EXPECT_TRUE(Exists(archive_)) << "the archive stays where it was";
}

TEST_P(DecompressTest, LargeEntriesAreCopiedWhole) {
  // At 3 MiB plus 17 bytes, the content spans more than three 1 MiB copy blocks, ending in a
  // partial one. The byte pattern repeats every 251 bytes, so a block written at the wrong offset
  // would not compare equal.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  Build({{.name = "big.bin", .content = big}});
  ASSERT_TRUE(Unpack());
  EXPECT_EQ(ReadFile(root_ + "/big.bin"), big);
}

TEST_P(DecompressTest, AbsoluteNamesLandInsideTheDestination) {
  // The leading slash does not escape: the name is joined beneath the destination, giving
  // root/abs/file.
  Build({{.name = "/abs/file", .content = "in"}});
  ASSERT_TRUE(Unpack());
  EXPECT_EQ(ReadFile(root_ + "/abs/file"), "in");
}

TEST_P(DecompressTest, ExistingFilesAreReplaced) {
  WriteFile(root_ + "/conf", "old content that is longer");
  Build({{.name = "conf", .content = "new"}});
  ASSERT_TRUE(Unpack());
  EXPECT_EQ(ReadFile(root_ + "/conf"), "new");
}

TEST_P(DecompressTest, EntriesLeavingTheDestinationAreRefused) {
  struct Case {
    std::string name;
    std::string joined;
  };
  // joined is the cleaned path the error reports. For example, root/a/../../outside cleans to
  // dir/outside, which lacks the "root/" prefix and is refused. ".." cleans to the temp folder
  // itself.
  const Case cases[] = {
      {"../outside", dir_.Join("outside")},
      {"a/../../outside", dir_.Join("outside")},
      {"../root-sibling/x", dir_.Join("root-sibling/x")},
      {"..", dir_.Path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Build writes the archive inside root_, so root_ is rebuilt before each case. This keeps
    // files from earlier cases out of the checks.
    fs::remove_all(root_);
    fs::create_directory(root_);
    Build({{.name = "first", .content = "1"},
           {.name = c.name, .content = "evil"},
           {.name = "after", .content = "2"}});
    auto result = Unpack();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.joined + " is an illegal filepath");
    EXPECT_EQ(ReadFile(root_ + "/first"), "1") << "entries before the refusal stay";
    // No "after" file shows that unpacking stops at the first refused entry.
    EXPECT_FALSE(Exists(root_ + "/after"));
    EXPECT_FALSE(Exists(dir_.Join("outside")));
    EXPECT_FALSE(Exists(dir_.Join("root-sibling")));
  }
}

TEST_P(DecompressTest, SymbolicLinksOnDiskDoNotRedirectWrites) {
  TempDir outside;
  // Each link is placed before unpacking. Tree opens every element with O_NOFOLLOW, so both links
  // must make the call fail, not be followed.
  ASSERT_EQ(::symlink(outside.Path().c_str(), (root_ + "/linkdir").c_str()), 0);
  WriteFile(outside.Join("target"), "untouched");
  ASSERT_EQ(::symlink(outside.Join("target").c_str(), (root_ + "/linkfile").c_str()), 0);

  Build({{.name = "linkdir/x", .content = "evil"}});
  auto through_dir = Unpack();
  ASSERT_FALSE(through_dir);
  EXPECT_FALSE(Exists(outside.Join("x")));

  // This Build replaces the archive, while the linkdir link stays on disk.
  Build({{.name = "linkfile", .content = "evil"}});
  auto through_file = Unpack();
  ASSERT_FALSE(through_file);
  EXPECT_EQ(ReadFile(outside.Join("target")), "untouched");
  // Only tar wraps errors in its step prefixes; zip returns the underlying error text alone.
  if (format_ == Format::TarGz) {
    EXPECT_TRUE(through_dir.error().Message().starts_with("error creating sub-directory: "))
        << through_dir.error().Message();
    EXPECT_TRUE(through_file.error().Message().starts_with("error creating destination file: "))
        << through_file.error().Message();
  }
}

TEST_P(DecompressTest, UnknownKindIsRefused) {
  Build({{.name = "f", .content = "x"}});
  auto result = decompressor_->Decompress(archive_, root_, "rar");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "compression type rar is not suported");
}

class TarTest : public PackageFixture, public ::testing::Test {
 protected:
  void SetUp() override { Use(Format::TarGz); }
};

// "./" is accepted as the destination itself. a/b/c.txt comes before "a/", and "x/y/" has no "x/"
// at all, so missing parents must be made on demand.
TEST_F(TarTest, DotSlashRootAndFoldersOutOfOrder) {
  Build({
      {.name = "./", .kind = EntryKind::Dir, .mode = 0755},
      {.name = "a/b/c.txt", .content = "c"},
      {.name = "x/y/", .kind = EntryKind::Dir, .mode = 0755},
      {.name = "a/", .kind = EntryKind::Dir, .mode = 0755},
      {.name = "./d.txt", .content = "d"},
  });
  auto result = Unpack();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(ReadFile(root_ + "/a/b/c.txt"), "c");
  EXPECT_TRUE(fs::is_directory(root_ + "/x/y"));
  EXPECT_EQ(ReadFile(root_ + "/d.txt"), "d");
}

// As a file, "./" has no root allowance, and the message names the destination path itself.
TEST_F(TarTest, DotSlashAsAFileIsRefused) {
  Build({{.name = "./", .content = "not a folder"}});
  auto result = Unpack();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), root_ + " is an illegal filepath");
}

TEST_F(TarTest, LinksAndSpecialFilesAreRefusedWithTheirTypeFlag) {
  struct Case {
    ArchiveEntry entry;
    int flag;
  };
  // The expected values are the tar type flag characters as ints: '1' is 49, '2' is 50, '3' is 51,
  // '4' is 52 and '6' is 54.
  const Case cases[] = {
      {{.name = "hard", .kind = EntryKind::Hardlink, .link_target = "first"}, 49},
      {{.name = "soft", .kind = EntryKind::Symlink, .link_target = "first"}, 50},
      {{.name = "chr", .kind = EntryKind::CharDevice}, 51},
      {{.name = "blk", .kind = EntryKind::BlockDevice}, 52},
      {{.name = "pipe", .kind = EntryKind::Fifo}, 54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    Build({{.name = "first", .content = "1"}, c.entry});
    auto result = Unpack();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(),
              "decompressing: uknown type: " + std::to_string(c.flag) + " in " + c.entry.name);
    // The refusal comes before anything is made for the entry.
    EXPECT_FALSE(Exists(root_ + "/" + c.entry.name));
  }
}

// Each case checks which step fails. Plain text, an empty file and an uncompressed tar all fail
// the 10-byte gzip header check. Gzip with no tar inside passes that check but fails when the tar
// header is bid for. A truncated stream fails while its content is being copied.
TEST_F(TarTest, DamagedArchivesFailWithTheirStep) {
  struct Case {
    std::string name;
    std::string bytes;  // empty: built by `make`
    std::function<void(const std::string&)> make;
    std::string prefix;
  };
  std::string good;
  {
    TempDir scratch;
    // Incompressible, so that half of the archive ends inside the entry's content.
    std::string full(200000, 'z');
    std::uint32_t x = 12345;
    // A linear congruential sequence fills the content with bytes that gzip cannot shrink much.
    for (char& c : full) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    ASSERT_TRUE(fixtures::WriteTarGz(scratch.Join("t.tgz"),
                                     std::vector<ArchiveEntry>{{.name = "f", .content = full}}));
    good = ReadFile(scratch.Join("t.tgz"));
  }
  const Case cases[] = {
      {"plain text", "just some text, no gzip here", nullptr, "error setting new reader: "},
      {"empty file", "", nullptr, "error setting new reader: "},
      {"plain tar", "",
       [](const std::string& p) {
         // An uncompressed tar: the gzip reader must refuse it even though tar could read it.
         std::string header(512, '\0');
         std::string name = "f";
         std::copy(name.begin(), name.end(), header.begin());
         WriteFile(p, header + std::string(1024, '\0'));
       },
       "error setting new reader: "},
      {"gzip without tar", "",
       [](const std::string& p) { ASSERT_TRUE(fixtures::WriteGzip(p, std::string(2000, 'q'))); },
       "error reading next entry: "},
      {"truncated", good.substr(0, good.size() / 2), nullptr,
       "error copying content into destination file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.make) {
      c.make(archive_);
    } else {
      WriteFile(archive_, c.bytes);
    }
    auto result = Unpack();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Message().starts_with(c.prefix)) << result.error().Message();
    // The source archive is never removed, even on failure.
    EXPECT_TRUE(Exists(archive_));
  }
}

// Build({}) is an empty tar in gzip; WriteGzip of "" is gzip around no tar at all, read through
// the "empty" format. The one directory entry left is the archive itself.
TEST_F(TarTest, EmptyArchivesUnpackToNothing) {
  Build({});
  ASSERT_TRUE(Unpack());
  ASSERT_TRUE(fixtures::WriteGzip(archive_, ""));
  auto empty_gzip = Unpack();
  EXPECT_TRUE(empty_gzip) << empty_gzip.error().Message();
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(TarTest, SameArchiveTwiceAtOnceIsRefused) {
  // A pipe as the archive holds the first call in its open until the test writes.
  ASSERT_EQ(::mkfifo(archive_.c_str(), 0600), 0);
  TempDir scratch;
  std::string built = scratch.Join("pkg.tar.gz");
  ASSERT_TRUE(
      fixtures::WriteTarGz(built, std::vector<ArchiveEntry>{{.name = "f", .content = "x"}}));

  utils::Result<void> first;
  std::jthread worker([&] { first = Unpack(); });
  // The write side opens only after the first call opens the read side, so the second Unpack is
  // certain to meet a registered source.
  int fd = ::open(archive_.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the first call reads
  ASSERT_GE(fd, 0);
  auto second = Unpack();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), setup::ErrDecompressionInProgress);
  std::string bytes = ReadFile(built);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  worker.join();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(ReadFile(root_ + "/f"), "x");
}

TEST_F(TarTest, MissingSourceFailsToOpen) {
  auto result = decompressor_->Decompress(dir_.Join("absent.tar.gz"), root_, "x-gzip");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("error while opening source: "))
      << result.error().Message();
}

class ZipTest : public PackageFixture, public ::testing::Test {
 protected:
  void SetUp() override { Use(Format::Zip); }
};

// Zip entries become plain files holding their stored bytes: a link's bytes are its target text
// "target". The FIFO keeps its 0600 permission bits.
TEST_F(ZipTest, LinksAndSpecialFilesBecomePlainFiles) {
  Build({
      {.name = "target", .content = "t"},
      {.name = "soft", .kind = EntryKind::Symlink, .mode = 0777, .link_target = "target"},
      {.name = "hard", .kind = EntryKind::Hardlink, .mode = 0644, .link_target = "target"},
      {.name = "pipe", .kind = EntryKind::Fifo, .mode = 0600},
  });
  auto result = Unpack();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ + "/soft")));
  EXPECT_EQ(ReadFile(root_ + "/soft"), "target");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ + "/hard")));
  EXPECT_EQ(ReadFile(root_ + "/hard"), "target");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ + "/pipe")));
  EXPECT_EQ(Perm(root_ + "/pipe"), 0600u);
}

// Zip gives no allowance for the root, so "./" is refused even as a folder.
TEST_F(ZipTest, DotSlashIsRefused) {
  Build({{.name = "./", .kind = EntryKind::Dir, .mode = 0755}});
  auto result = Unpack();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), root_ + " is an illegal filepath");
}

TEST_F(ZipTest, DamagedArchivesFail) {
  std::string content(100000, 'a');
  Build({{.name = "f", .content = content}});
  std::string bytes = ReadFile(archive_);

  // Both junk text and an empty file fail in zip_open, whose error text is returned unwrapped.
  for (const char* junk : {"this is not a zip archive at all", ""}) {
    WriteFile(archive_, junk);
    auto result = Unpack();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "Not a zip archive");
  }

  // Flip a byte inside the deflated data: the entry's checksum no longer holds.
  std::string damaged = bytes;
  damaged[60] = static_cast<char>(damaged[60] ^ 0x55);
  WriteFile(archive_, damaged);
  auto result = Unpack();
  ASSERT_FALSE(result);
  // The flipped byte can surface either as a checksum mismatch or as a deflate stream error, so
  // both messages are accepted.
  EXPECT_TRUE(result.error().Message() == "CRC error" ||
              result.error().Message().starts_with("Zlib error"))
      << result.error().Message();
  EXPECT_TRUE(Exists(archive_));
}

}  // namespace
}  // namespace download
