/*
 * Tests the downloader against a local WebDAV fixture server started once per suite. The server
 * holds a tar.gz and a zip archive in an open area and in basic and digest areas, plus files for
 * escaping, sniffing, size and slow delivery. Each test gets a fresh temporary folder and a
 * downloader bound to a background context. Most checks also list the folder to prove that no
 * temporary file outlives the call. The cancellation and deadline tests build their own downloader
 * on a cancellable or timed context.
 */
#include "control/download/download.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control/setup/defaults.h"
#include "testing/archives.h"
#include "testing/temp_dir.h"
#include "testing/webdav_server.h"

namespace download {
namespace {

using fixtures::ReadFile;
using fixtures::TempDir;
using fixtures::WebDavServer;
using fixtures::WriteFile;
namespace fs = std::filesystem;

// Builds options with string values under the two keys FromWebDav reads.
google::protobuf::Struct Credentials(const std::string& user, const std::string& password) {
  google::protobuf::Struct s;
  (*s.mutable_fields())["username"].set_string_value(user);
  (*s.mutable_fields())["password"].set_string_value(password);
  return s;
}

// File names in dir, used to prove that no temporary file is left beside the destination.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Deterministic bytes from a fixed seed, taking the top byte of each step, so contents repeat
// between runs; the sniffer reports them as binary.
std::string Pseudorandom(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 7;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Waits until `done` holds or a generous deadline passes.
template <class F>
bool Eventually(F done) {
  // Polls every 5 ms for up to 30 s, then checks once more after the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class DownloadTest : public ::testing::Test {
 protected:
  // The server is released to a raw pointer so it lives for the whole suite; TearDownTestSuite
  // deletes it with the archive copies. The archives are built once and kept in memory as the
  // expected contents.
  static void SetUpTestSuite() {
    auto server = WebDavServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server).release();
    TempDir scratch;
    std::vector<fixtures::ArchiveEntry> entries = {{.name = "bin/agent", .content = "#!/bin/sh\n"}};
    ASSERT_TRUE(fixtures::WriteTarGz(scratch.Join("pkg.tar.gz"), entries));
    ASSERT_TRUE(fixtures::WriteZip(scratch.Join("pkg.zip"), entries));
    tar_gz_ = new std::string(ReadFile(scratch.Join("pkg.tar.gz")));
    zip_ = new std::string(ReadFile(scratch.Join("pkg.zip")));
    // The same two archives sit in the open area and in the two authenticated ones.
    for (const char* area : {"", "basic/", "digest/"}) {
      server_->Place(std::string(area) + "pkg.tar.gz", *tar_gz_);
      server_->Place(std::string(area) + "pkg.zip", *zip_);
    }
    server_->Place("my dir/pkg v1.tgz", *tar_gz_);
    // A zero-length body must still succeed and is sniffed as text.
    server_->Place("empty.tgz", "");
    server_->Place("notes.txt", "just text\n");
    // 5 MiB plus 3 bytes spans several 1 MiB write blocks and ends in a partial block that only
    // the final Flush writes.
    server_->Place("big.bin", Pseudorandom(5 * 1024 * 1024 + 3));
    // At 16 KiB per second this takes minutes: only a cancelled transfer ends in time.
    server_->Place("slow/huge.tar.gz", *tar_gz_ + Pseudorandom(8 * 1024 * 1024));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tar_gz_;
    delete zip_;
  }

  std::string Dest(const std::string& name = "pkg") const { return dir_.Join(name); }

  static WebDavServer* server_;
  static std::string* tar_gz_;
  static std::string* zip_;
  TempDir dir_;
  // A new downloader per test, with the default exchange time limit.
  std::shared_ptr<Downloader> downloader_ = NewDownloader(utils::Context::Background());
};

WebDavServer* DownloadTest::server_ = nullptr;
std::string* DownloadTest::tar_gz_ = nullptr;
std::string* DownloadTest::zip_ = nullptr;

TEST_F(DownloadTest, FetchesWithAndWithoutAuthentication) {
  auto good = Credentials(WebDavServer::kUser, WebDavServer::kPassword);
  struct Case {
    std::string path;
    const google::protobuf::Struct* options;
    std::string content_type;
    const std::string* content;
  };
  const Case cases[] = {
      {"pkg.tar.gz", nullptr, "application/x-gzip", tar_gz_},
      {"pkg.zip", nullptr, "application/zip", zip_},
      {"basic/pkg.tar.gz", &good, "application/x-gzip", tar_gz_},
      {"basic/pkg.zip", &good, "application/zip", zip_},
      {"digest/pkg.tar.gz", &good, "application/x-gzip", tar_gz_},
      {"digest/pkg.zip", &good, "application/zip", zip_},
      // Credentials offered to an open folder are simply not asked for.
      {"pkg.zip", &good, "application/zip", zip_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    std::string dest = dir.Join("archive");
    auto type = downloader_->FromWebDav(dest, server_->Url(c.path), c.options);
    ASSERT_TRUE(type) << type.error().Message() << "\n" << server_->ErrorLog();
    EXPECT_EQ(*type, c.content_type);
    EXPECT_EQ(ReadFile(dest), *c.content);
    // Commit sets mode 0755 on the descriptor before the rename.
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"archive"}) << "no temporary left";
  }
}

TEST_F(DownloadTest, ContentTypeOfOtherFiles) {
  struct Case {
    std::string path;
    std::string type;
  };
  const Case cases[] = {
      {"empty.tgz", "text/plain; charset=utf-8"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"big.bin", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto type = downloader_->FromWebDav(Dest(), server_->Url(c.path), nullptr);
    ASSERT_TRUE(type) << type.error().Message();
    EXPECT_EQ(*type, c.type);
    // Compared with the file on the server, since the expectation differs per case.
    EXPECT_EQ(ReadFile(Dest()), ReadFile(server_->DocumentRoot() + "/" + c.path));
  }
}

TEST_F(DownloadTest, RefusedAuthenticationNamesTheServerRoot) {
  auto wrong_password = Credentials(WebDavServer::kUser, "wrong");
  auto wrong_user = Credentials("mallory", WebDavServer::kPassword);
  google::protobuf::Struct numeric;
  (*numeric.mutable_fields())["username"].set_number_value(7);
  (*numeric.mutable_fields())["password"].set_string_value(WebDavServer::kPassword);
  struct Case {
    std::string name;
    std::string path;
    const google::protobuf::Struct* options;
  };
  // Every case ends in 401; the numeric username counts as no user name.
  const Case cases[] = {
      {"basic, no credentials", "basic/pkg.zip", nullptr},
      {"basic, wrong password", "basic/pkg.zip", &wrong_password},
      {"basic, wrong user", "basic/pkg.zip", &wrong_user},
      {"basic, user name not a string", "basic/pkg.zip", &numeric},
      {"digest, no credentials", "digest/pkg.zip", nullptr},
      {"digest, wrong password", "digest/pkg.zip", &wrong_password},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An existing destination must survive the failure, and a listing of one name shows no
    // temporary beside it.
    WriteFile(Dest(), "previous");
    auto type = downloader_->FromWebDav(Dest(), server_->Url(c.path), c.options);
    ASSERT_FALSE(type);
    // The root ends in '/', so the text is the server origin plus "/".
    EXPECT_EQ(type.error().Message(),
              "authentication refused by " + server_->Origin() + "/: status 401 Unauthorized");
    EXPECT_EQ(ReadFile(Dest()), "previous") << "a failed download leaves the file as it was";
    EXPECT_EQ(Listing(dir_.Path()).size(), 1u);
  }
}

TEST_F(DownloadTest, MissingFileNamesPathAndStatus) {
  auto type = downloader_->FromWebDav(Dest(), server_->Url("nowhere/pkg.tgz?v=2"), nullptr);
  ASSERT_FALSE(type);
  // The query stays in the reported path; the host does not appear.
  EXPECT_EQ(type.error().Message(), "get /nowhere/pkg.tgz?v=2: status 404 Not Found");
  EXPECT_TRUE(Listing(dir_.Path()).empty());
}

TEST_F(DownloadTest, EscapedPathAndQueryReachTheServerOnce) {
  // Escapes already present reach the server once, raw spaces are escaped, the query keeps its
  // escapes and the fragment is dropped.
  const std::string urls[] = {
      server_->Url("my%20dir/pkg%20v1.tgz"),
      server_->Url("my%20dir/pkg%20v1.tgz?token=a%20b&x=1"),
      server_->Url("my dir/pkg v1.tgz"),
      server_->Url("my%20dir/pkg%20v1.tgz#fragment"),
      server_->Url("moved/my%20dir/pkg%20v1.tgz"),
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto type = downloader_->FromWebDav(Dest(), url, nullptr);
    ASSERT_TRUE(type) << type.error().Message();
    EXPECT_EQ(ReadFile(Dest()), *tar_gz_);
  }
}

TEST_F(DownloadTest, InvalidUrlsFailBeforeAnythingIsCreated) {
  // Each text fails in both FromWebDav and FileName, and the empty listing afterwards shows that
  // none created a file.
  const std::string urls[] = {
      "",
      "/pkg.tar.gz",
      "pkg.tar.gz",
      "http:///pkg.tar.gz",
      "http://",
      "ftp://127.0.0.1/pkg.tar.gz",
      "file:///etc/passwd",
      "http://127.0.0.1",
      "http://127.0.0.1/",
      "http://127.0.0.1/dir/",
      "http://127.0.0.1/dir/..",
      "http://127.0.0.1/dir/%2E%2E",
      "http://127.0.0.1/dir/%2F",
      "http://127.0.0.1/dir/.?x=1",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto type = downloader_->FromWebDav(Dest(), url, nullptr);
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error(), setup::ErrInvalidUrl);
    EXPECT_FALSE(FileName(url));
  }
  EXPECT_TRUE(Listing(dir_.Path()).empty());
}

TEST_F(DownloadTest, FileNameIsTheDecodedLastElement) {
  struct Case {
    std::string url;
    std::string name;
  };
  const Case cases[] = {
      {"http://h/a/pkg.tar.gz", "pkg.tar.gz"},
      {"https://h:8443/a/p%20k.zip?x=1#frag", "p k.zip"},
      {"http://h/a%2Fb.tgz", "b.tgz"},
      {"http://u:p@h/x", "x"},
  };
  for (const Case& c : cases) {
    auto name = FileName(c.url);
    ASSERT_TRUE(name) << c.url;
    EXPECT_EQ(*name, c.name);
  }
}

TEST(RedactUrlTest, DropsUserInformationOnly) {
  struct Case {
    std::string url;
    std::string redacted;
  };
  // Only the authority's user information is removed; an '@' in the path or query stays.
  const Case cases[] = {
      {"http://alice:s3cret@h:81/a/p.tgz?x=1", "http://h:81/a/p.tgz?x=1"},
      {"https://alice@h/p.zip", "https://h/p.zip"},
      {"http://a:b@c@h/p", "http://h/p"},
      {"http://h/p@q.tgz", "http://h/p@q.tgz"},
      {"http://h/p?mail=a@b", "http://h/p?mail=a@b"},
      {"/plain/path", "/plain/path"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUrl(c.url), c.redacted) << c.url;
}

TEST_F(DownloadTest, RedirectsOnlyToHttp) {
  // Both prefixes fail with libcurl's message for a protocol left out of the redirect protocol
  // list.
  for (const char* prefix : {"to-ftp/", "to-file/"}) {
    SCOPED_TRACE(prefix);
    auto type =
        downloader_->FromWebDav(Dest(), server_->Url(std::string(prefix) + "pkg.zip"), nullptr);
    ASSERT_FALSE(type);
    EXPECT_NE(type.error().Message().find("not supported or disabled"), std::string::npos)
        << type.error().Message();
    EXPECT_TRUE(Listing(dir_.Path()).empty());
  }
}

TEST_F(DownloadTest, CredentialsNeverComeFromTheUrlNorShowInErrors) {
  std::string origin = server_->Origin();
  std::string with_user = "http://" + std::string(WebDavServer::kUser) + ":" +
                          WebDavServer::kPassword + "@" + origin.substr(7);
  // ParseTarget clears the URL's user information, so the basic area answers 401.
  auto type = downloader_->FromWebDav(Dest(), with_user + "/basic/pkg.zip", nullptr);
  ASSERT_FALSE(type) << "user information of the URL is not used";
  EXPECT_EQ(type.error().Message().find(WebDavServer::kPassword), std::string::npos);

  // A 404 error names only the path, which holds no password either.
  auto missing = downloader_->FromWebDav(Dest(), with_user + "/absent.zip", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().find(WebDavServer::kPassword), std::string::npos);
  EXPECT_TRUE(Listing(dir_.Path()).empty());
}

TEST_F(DownloadTest, UnreachableServerAndMissingFolderFail) {
  // The fixture's port is honoured, so a closed one must fail rather than fall back to 80.
  auto closed = downloader_->FromWebDav(Dest(), "http://127.0.0.1:1/pkg.zip", nullptr);
  ASSERT_FALSE(closed);
  auto no_folder =
      downloader_->FromWebDav(dir_.Join("absent/pkg"), server_->Url("pkg.zip"), nullptr);
  ASSERT_FALSE(no_folder);
  // The error is PartFile::Create's, with strerror's first letter lowered.
  EXPECT_EQ(no_folder.error().Message(),
            "open " + dir_.Join("absent/pkg") + ": no such file or directory");
  EXPECT_TRUE(Listing(dir_.Path()).empty());
}

TEST_F(DownloadTest, LargeFileArrivesWhole) {
  // A body larger than one write block must arrive byte for byte.
  auto type = downloader_->FromWebDav(Dest(), server_->Url("big.bin"), nullptr);
  ASSERT_TRUE(type) << type.error().Message();
  EXPECT_EQ(ReadFile(Dest()), ReadFile(server_->DocumentRoot() + "/big.bin"));
}

TEST_F(DownloadTest, CancellingAbortsTheTransferAndFreesTheUrl) {
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  auto downloader = NewDownloader(ctx);
  std::string url = server_->Url("slow/huge.tar.gz");
  utils::Result<std::string> first;
  // Runs the slow download on its own thread so the test can race a second call against it.
  std::jthread worker([&] { first = downloader->FromWebDav(Dest(), url, nullptr); });
  // The temporary file appears once the first call holds the URL.
  ASSERT_TRUE(Eventually([&] { return !Listing(dir_.Path()).empty(); }));

  // Same URL text with another destination: the key is the URL, not the file.
  auto second = downloader->FromWebDav(Dest("other"), url, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), setup::ErrDownloadInProgress);

  // Cancelling wakes the poll loop; join waits until FromWebDav has returned and removed its
  // temporary.
  cancel();
  worker.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), utils::ErrCanceled);
  EXPECT_EQ(first.error().Message(), "context canceled");
  EXPECT_TRUE(Listing(dir_.Path()).empty()) << "the partial file is removed";

  // The URL is free again: the next call fails on the ended context, not as a duplicate.
  auto again = downloader->FromWebDav(Dest(), url, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), utils::ErrCanceled);
}

TEST_F(DownloadTest, ContextDeadlineEndsTheTransfer) {
  // The context's 300 ms deadline ends the transfer, reported as ErrDeadlineExceeded, not as
  // libcurl's timeout.
  auto [ctx, cancel] =
      utils::Context::WithTimeout(utils::Context::Background(), std::chrono::milliseconds(300));
  auto type = NewDownloader(ctx)->FromWebDav(Dest(), server_->Url("slow/huge.tar.gz"), nullptr);
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error(), utils::ErrDeadlineExceeded);
  EXPECT_TRUE(Listing(dir_.Path()).empty());
}

TEST_F(DownloadTest, ExchangeTimeLimitEndsTheTransfer) {
  // Here the context never ends; the 300 ms exchange limit stops libcurl, so the error is
  // libcurl's and names the path.
  auto downloader = NewDownloader(utils::Context::Background(), std::chrono::milliseconds(300));
  auto type = downloader->FromWebDav(Dest(), server_->Url("slow/huge.tar.gz"), nullptr);
  ASSERT_FALSE(type);
  EXPECT_NE(type.error().Message().find("timed out"), std::string::npos) << type.error().Message();
  EXPECT_NE(type.error().Message().find("/slow/huge.tar.gz"), std::string::npos)
      << type.error().Message();
  EXPECT_TRUE(Listing(dir_.Path()).empty());
}

TEST_F(DownloadTest, DifferentUrlsDownloadInParallel) {
  // Four threads alternate the open tar.gz and the digest zip. The "?n=" suffix makes each URL
  // text distinct, so no call meets ErrDownloadInProgress. The workers join when their vector goes
  // out of scope.
  std::vector<utils::Result<std::string>> results(4);
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < results.size(); ++i) {
      workers.emplace_back([&, i] {
        std::string path = (i % 2 == 0) ? "pkg.tar.gz" : "digest/pkg.zip";
        auto good = Credentials(WebDavServer::kUser, WebDavServer::kPassword);
        results[i] = downloader_->FromWebDav(Dest("f" + std::to_string(i)),
                                             server_->Url(path + "?n=" + std::to_string(i)), &good);
      });
    }
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().Message();
    EXPECT_EQ(ReadFile(Dest("f" + std::to_string(i))), i % 2 == 0 ? *tar_gz_ : *zip_);
  }
}

}  // namespace
}  // namespace download
