#pragma once

#include <google/protobuf/struct.pb.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "control/utils/context.h"
#include "control/utils/error.h"

namespace download {

// Time limit of one whole HTTP exchange with the WebDAV server.
inline constexpr std::chrono::seconds DefaultTimeout{600};

// The archive's file name named by a package URL: the last element of its percent-decoded
// path. ErrInvalidUrl when the text is not an absolute http or https URL with a host, or when
// its path names no file ("", "/", a trailing "/", "." or "..").
[[nodiscard]] utils::Result<std::string> FileName(std::string_view url);

// `url` without the user information of its authority ("http://u:p@h/x" -> "http://h/x"), for
// logging a package URL. Any text is accepted; text without user information comes back as is.
std::string RedactUrl(std::string_view url);

// Fetches agent packages from a WebDAV server.
class Downloader {
 public:
  virtual ~Downloader() = default;

  // Downloads `url` into `file_path` and returns the content type sniffed from the file's
  // first bytes ("application/x-gzip", "application/zip", a text type, ...).
  //
  // The folder of `file_path` must exist. The body is streamed into a temporary file beside
  // `file_path`, which replaces `file_path` only once the whole body has arrived with status
  // 200; on every failure the temporary file is removed and `file_path` is left as it was.
  // The request is sent without credentials first and repeated with the string values
  // `username` and `password` of `options` (may be null) in the digest or basic scheme, as the
  // server's challenge asks. Only http and https are used, on redirects too.
  //
  // Errors: ErrInvalidUrl (checked before anything else), ErrDownloadInProgress while another
  // call for the same URL text runs, the downloader context's error ("context canceled") as
  // soon as that context ends (the transfer is aborted), libcurl's error, an error naming the
  // path and the status code for a status other than 200, an error naming the server root for
  // a refused authentication, or the file system's error. No error text carries credentials.
  // Thread-safe: calls for different URLs run in parallel.
  [[nodiscard]] virtual utils::Result<std::string> FromWebDav(
      const std::string& file_path, std::string_view url,
      const google::protobuf::Struct* options) = 0;
};

// A downloader bound to `ctx` (the connection's context), with `timeout` per HTTP exchange.
std::shared_ptr<Downloader> NewDownloader(utils::ContextPtr ctx,
                                          std::chrono::milliseconds timeout = DefaultTimeout);

}  // namespace download
