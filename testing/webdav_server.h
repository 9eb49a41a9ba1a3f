#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "control/utils/error.h"
#include "testing/temp_dir.h"

namespace fixtures {

// A real WebDAV server for tests: Debian's apache2 with mod_dav, run from a private
// configuration in a temporary folder and listening on a free loopback port. The served tree
// has an open area at the root and three sub-folders:
//   basic/   basic authentication (kUser / kPassword)
//   digest/  digest authentication (kUser / kPassword)
//   slow/    open, but sends at most `slow_kib_per_second` KiB per second
// and three redirecting prefixes: /moved/<p> answers 302 to http://<same server>/<p>,
// /to-ftp/<p> to ftp://127.0.0.1:<port>/<p> and /to-file/<p> to file:///<p>.
// The server runs as a child process in its own process group; the destructor stops it and
// reaps it, so no apache process outlives the fixture. Not thread-safe: set up files before
// starting the transfers that read them.
class WebDavServer {
 public:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "s3cret";
  static constexpr const char* kBasicArea = "basic";
  static constexpr const char* kDigestArea = "digest";
  static constexpr const char* kSlowArea = "slow";

  struct Options {
    int slow_kib_per_second = 16;
  };

  // Starts apache and waits until it accepts connections.
  [[nodiscard]] static utils::Result<std::unique_ptr<WebDavServer>> Start(Options options);
  [[nodiscard]] static utils::Result<std::unique_ptr<WebDavServer>> Start() {
    return Start(Options{});
  }
  ~WebDavServer();
  WebDavServer(const WebDavServer&) = delete;
  WebDavServer& operator=(const WebDavServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string Origin() const;
  // Origin() + "/" + `escaped_path`; the path is used as given, so it may hold escapes and a
  // query.
  std::string Url(std::string_view escaped_path) const;
  // The folder served at "/".
  std::string DocumentRoot() const;
  // Stores `content` at `relative_path` (a plain file-system path under the document root,
  // missing folders made), readable by the server.
  void Place(std::string_view relative_path, std::string_view content) const;
  // Copies the file at `source` to `relative_path` under the document root.
  void PlaceFile(std::string_view relative_path, const std::string& source) const;
  // The server's error log, for diagnosing a failed test.
  std::string ErrorLog() const;

 private:
  WebDavServer() = default;
  [[nodiscard]] utils::Result<void> Prepare(const Options& options);
  [[nodiscard]] utils::Result<void> Launch();
  void Stop();

  TempDir root_{"webdav"};
  int port_ = 0;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace fixtures
