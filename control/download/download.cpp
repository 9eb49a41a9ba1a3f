/*
 * Downloads one package URL over http or https with libcurl into a hidden temporary file beside
 * the destination, and renames it into place only after a complete 200 answer. ParseTarget checks
 * and normalises the URL and derives the file name. FromWebDav then claims the URL text in a
 * shared map, creates a PartFile and passes its descriptor to Fetch. Fetch drives a curl multi
 * handle in a poll loop that the downloader's context can wake and cancel. Sink batches the body
 * into large writes and keeps its first bytes for content sniffing. NewDownloader runs libcurl's
 * global initialisation once, before the first downloader it returns.
 */
#include "control/download/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "control/download/sniff.h"
#include "control/setup/defaults.h"
#include "control/setup/lexical_path.h"

namespace download {

namespace {

using utils::Error;
using utils::Errorf;
using utils::Fail;
using utils::Result;

// Large blocks: the disk sees few big writes however small the network reads are.
constexpr std::size_t kWriteBlock = 1 << 20;
// Passed to libcurl as CURLOPT_BUFFERSIZE; a larger receive buffer means fewer, larger OnData
// calls.
constexpr long kReceiveBuffer = 512 * 1024;
// A chain longer than this makes libcurl fail the transfer, which Fetch reports as a libcurl error
// naming the path.
constexpr long kMaxRedirects = 10;

// Deleters let unique_ptr free libcurl objects on every early return of ParseTarget, GetPart and
// Fetch.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

// Lowers only the first letter of strerror's text, so errors read "open /d/absent/pkg: no such
// file or directory".
std::string SysErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, SysErrorText(err));
}

// Gives nullopt both when libcurl fails and when the part is absent. The libcurl buffer is freed
// by CurlString after the std::string copy is made.
std::optional<std::string> GetPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  CurlString owned(out);
  return std::string(out);
}

// What a package URL tells the transfer.
struct Target {
  std::string request_url;  // scheme://host[:port]/path[?query]: no user information, no fragment
  std::string root;         // scheme://host[:port]/
  std::string path;         // the escaped path with the query, as sent
  std::string file_name;
};

Result<Target> ParseTarget(std::string_view url) {
  // libcurl reads "http:///x" as host "x"; a URL whose authority is empty has no host.
  auto sep = url.find("://");
  // sep == 0 refuses "://x", which has no scheme.
  if (sep == std::string_view::npos || sep == 0) return Fail(setup::ErrInvalidUrl);
  std::string_view after = url.substr(sep + 3);
  if (after.empty() || after.front() == '/' || after.front() == '?' || after.front() == '#') {
    return Fail(setup::ErrInvalidUrl);
  }
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return Fail(Errorf("out of memory"));
  // Characters that need escaping are escaped once; escapes already present stay as they are.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_URLENCODE) !=
      CURLUE_OK) {
    return Fail(setup::ErrInvalidUrl);
  }
  auto scheme = GetPart(u.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return Fail(setup::ErrInvalidUrl);
  auto host = GetPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return Fail(setup::ErrInvalidUrl);
  // Credentials come from the install options only, and never appear in a text we build.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);

  // Decoding is used only to find the name, so "%2F" acts as a separator. "/a%2Fb.tgz" gives
  // "b.tgz", and "/dir/%2F" ends in '/' and is refused.
  auto decoded = GetPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (!decoded || decoded->empty() || decoded->back() == '/') return Fail(setup::ErrInvalidUrl);
  std::string name = decoded->substr(decoded->rfind('/') + 1);
  // Checked on the decoded text, so an escaped "." or ".." is refused like a plain one.
  if (name.empty() || name == "." || name == "..") return Fail(setup::ErrInvalidUrl);

  Target t;
  t.file_name = std::move(name);
  // Read back undecoded after user information and fragment are cleared, so request_url and path
  // carry neither.
  auto full = GetPart(u.get(), CURLUPART_URL);
  auto path = GetPart(u.get(), CURLUPART_PATH);
  if (!full || !path) return Fail(setup::ErrInvalidUrl);
  t.request_url = std::move(*full);
  t.path = std::move(*path);
  if (auto query = GetPart(u.get(), CURLUPART_QUERY)) t.path += "?" + *query;
  t.root = *scheme + "://" + *host;
  if (auto port = GetPart(u.get(), CURLUPART_PORT)) t.root += ":" + *port;
  t.root += "/";
  return t;
}

// Empty when options is null, the key is missing or the value is not a string; a numeric username
// thus means no user name.
std::string StringOption(const google::protobuf::Struct* options, const std::string& key) {
  if (options == nullptr) return {};
  auto it = options->fields().find(key);
  if (it == options->fields().end() || !it->second.has_string_value()) return {};
  return it->second.string_value();
}

// A temporary file beside the destination that either becomes the destination or vanishes.
class PartFile {
 public:
  // For "/d/pkg" the template is "/d/.pkg.XXXXXX"; mkostemp fills in the Xs in the writable,
  // NUL-terminated buffer and creates the file. A missing folder fails as "open /d/pkg: ...".
  static Result<PartFile> Create(const std::string& file_path) {
    std::string dir = setup::DirPath(file_path);
    std::string tmpl = dir + "/." + setup::BasePath(file_path) + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", file_path, errno));
    return PartFile(fd, buf.data());
  }
  // The source's fd_ becomes -1, so only the new owner closes the descriptor.
  PartFile(PartFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  PartFile& operator=(PartFile&&) = delete;
  // Runs on every path that does not end in a successful Commit: it closes the descriptor if still
  // open and unlinks the temporary, so failures leave no file behind.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int Fd() const { return fd_; }

  // fd_ is reset before close, so the destructor never closes the descriptor again even if close
  // fails. path_ is cleared only after rename succeeds, so a failed rename still unlinks the
  // temporary. Renaming within one folder replaces file_path in one step.
  Result<void> Commit(const std::string& file_path) {
    if (::fchmod(fd_, 0755) != 0) return Fail(SysError("chmod", file_path, errno));
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Fail(SysError("close", file_path, errno));
    if (::rename(path_.c_str(), file_path.c_str()) != 0) {
      return Fail(SysError("rename", file_path, errno));
    }
    path_.clear();
    return {};
  }

 private:
  PartFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Receives the body of the final 200 answer; the bodies of 401 challenges, redirects and error
// pages are dropped.
struct Sink {
  // Queried in OnData for the code of the response being received.
  CURL* easy = nullptr;
  int fd = -1;
  // Bytes received but not yet written. Flush empties it; the last part is written only by Fetch
  // after the status is checked.
  std::vector<char> block;
  // First kSniffLength bytes of the 200 body, returned by Fetch for DetectContentType.
  std::string head;
  // Set by Flush, so Fetch can tell a disk error from other write aborts.
  int write_errno = 0;
  // Overwritten by each response, so after redirects and challenges it belongs to the last one.
  std::string status_line;
  utils::Context* ctx = nullptr;

  // Retries after EINTR and continues after short writes. On any other error it keeps the block
  // and records errno.
  bool Flush() {
    std::size_t done = 0;
    while (done < block.size()) {
      ssize_t n = ::write(fd, block.data() + done, block.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    block.clear();
    return true;
  }

  // Bodies of non-200 responses are claimed as consumed and dropped, so libcurl goes on to the
  // next hop or challenge. When the block would pass kWriteBlock it is flushed first: at 900 KiB
  // plus 200 KiB incoming, 900 KiB is written and the block then holds 200 KiB.
  // CURL_WRITEFUNC_ERROR ends the transfer with CURLE_WRITE_ERROR.
  static std::size_t OnData(char* data, std::size_t size, std::size_t count, void* self) {
    auto* s = static_cast<Sink*>(self);
    std::size_t n = size * count;
    long code = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return n;
    if (s->head.size() < kSniffLength) {
      s->head.append(data, std::min(n, kSniffLength - s->head.size()));
    }
    if (s->block.size() + n > kWriteBlock && !s->Flush()) return CURL_WRITEFUNC_ERROR;
    s->block.insert(s->block.end(), data, data + n);
    return n;
  }

  // Keeps only status lines, without CR/LF, so Reason can quote the last one.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* s = static_cast<Sink*>(self);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      s->status_line = std::string(line);
    }
    return size * count;
  }

  // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. It is called only because
  // Fetch turns CURLOPT_NOPROGRESS off.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Sink*>(self)->ctx->Done() ? 1 : 0;
  }

  // The reason phrase of the last status line ("Not Found"), if the server sent one.
  std::string Reason() const {
    // "HTTP/1.1 404 Not Found" gives "Not Found"; "HTTP/2 200" has no second space and gives "".
    auto first = status_line.find(' ');
    if (first == std::string::npos) return {};
    auto second = status_line.find(' ', first + 1);
    return second == std::string::npos ? std::string() : status_line.substr(second + 1);
  }
};

class downloader final : public Downloader {
 public:
  downloader(utils::ContextPtr ctx, std::chrono::milliseconds timeout)
      : ctx_(std::move(ctx)), timeout_(timeout) {}

  Result<std::string> FromWebDav(const std::string& file_path, std::string_view url,
                                 const google::protobuf::Struct* options) override {
    // Parsed before claiming the key, so an invalid URL creates nothing and blocks no one.
    auto target = ParseTarget(url);
    if (!target) return Fail(target.error());
    std::string key(url);
    {
      std::lock_guard lock(mu_);
      // Fails when the same URL text is already running; "a?n=1" and "a?n=2" are different keys.
      if (!downloading_.emplace(key, file_path).second) return Fail(setup::ErrDownloadInProgress);
    }
    // Erases the key on every return below, including failures and cancellation, so the URL is
    // free for the next call.
    struct Release {
      downloader* self;
      const std::string& key;
      ~Release() {
        std::lock_guard lock(self->mu_);
        self->downloading_.erase(key);
      }
    } release{this, key};

    // A context that has already ended fails before any file is created.
    if (auto err = ctx_->Err()) return Fail(*err);
    auto part = PartFile::Create(file_path);
    if (!part) return Fail(part.error());
    auto head = Fetch(*target, StringOption(options, "username"), StringOption(options, "password"),
                      part->Fd(), file_path);
    if (!head) return Fail(head.error());
    // Sniffs only the bytes kept by Sink, so the file is not read again.
    std::string type = DetectContentType(*head);
    if (auto ok = part->Commit(file_path); !ok) return Fail(ok.error());
    return type;
  }

 private:
  // Runs the exchange, writing the body to `fd`; returns the body's first bytes.
  Result<std::string> Fetch(const Target& target, const std::string& user,
                            const std::string& password, int fd, const std::string& file_path) {
    // One easy handle run through a multi handle, so the loop can poll with a bound and be woken
    // by the context.
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return Fail(Errorf("out of memory"));
    Sink sink;
    sink.easy = easy.get();
    sink.fd = fd;
    sink.block.reserve(kWriteBlock);
    sink.ctx = ctx_.get();
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, target.request_url.c_str());
    // Both the first request and every redirect target are limited to http and https. A redirect
    // to ftp or file fails with libcurl's "not supported or disabled" error.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    // With both schemes allowed, libcurl first asks without credentials and answers the scheme the
    // server's 401 challenge names.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    // Covers the whole exchange, redirects included; running past it gives libcurl's "timed out"
    // error.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    // Keeps libcurl from using signals for its timeouts, which matters when several threads
    // download at once.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    // libcurl fills this buffer with a more detailed message, which the error report prefers when
    // it is not empty.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Sink::OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Sink::OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Sink::OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return Fail(Errorf("out of memory"));

    CURLcode result = CURLE_OK;
    bool canceled = false;
    {
      // The end of the context wakes the wait below at once, whatever the transfer is doing.
      CURLM* m = multi.get();
      auto wake = ctx_->OnDone([m] { curl_multi_wakeup(m); });
      for (;;) {
        // Checked before each perform, so a cancellation that wakes the poll ends the loop on the
        // next pass.
        if (ctx_->Done()) {
          canceled = true;
          break;
        }
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
          // The unique_ptrs free both handles on this return.
          curl_multi_remove_handle(m, c);
          return Fail(Errorf("get {}: {}", target.path, curl_multi_strerror(mc)));
        }
        if (running == 0) break;
        // The wait is at most one second. With a context deadline it is the time left plus 1 ms,
        // clamped to 0..1000: 300 ms left gives 301, and a passed deadline gives 0.
        int wait_ms = 1000;
        if (auto deadline = ctx_->Deadline()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              *deadline - std::chrono::steady_clock::now());
          wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, wait_ms));
        }
        // Returns early on socket activity, on libcurl's own timers, or on curl_multi_wakeup from
        // the OnDone callback.
        curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
      }
      if (!canceled) {
        int left = 0;
        // Drains the queue; the CURLMSG_DONE for the single handle carries the transfer's result.
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
      }
      curl_multi_remove_handle(m, c);
    }
    // Covers both the loop seeing the end of the context and OnProgress aborting for the same
    // reason. Both report the context's error, such as ErrDeadlineExceeded, falling back to
    // ErrCanceled.
    if (canceled || (result == CURLE_ABORTED_BY_CALLBACK && ctx_->Done())) {
      return Fail(ctx_->Err().value_or(utils::ErrCanceled));
    }
    // A set write_errno means Flush failed inside OnData, so the file system's text is reported
    // instead of libcurl's.
    if (result == CURLE_WRITE_ERROR && sink.write_errno != 0) {
      return Fail(Errorf("write {}: {}", file_path, SysErrorText(sink.write_errno)));
    }
    if (result != CURLE_OK) {
      // Names target.path, which holds neither host nor user information.
      return Fail(Errorf("get {}: {}", target.path,
                         error_text[0] != '\0' ? error_text : curl_easy_strerror(result)));
    }
    // The code of the last response, after libcurl has followed redirects and answered challenges.
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    std::string reason = sink.Reason();
    std::string status = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
    if (code == 401)
      return Fail(Errorf("authentication refused by {}: status {}", target.root, status));
    // E.g. "get /nowhere/pkg.tgz?v=2: status 404 Not Found".
    if (code != 200) return Fail(Errorf("get {}: status {}", target.path, status));
    // Writes the final partial block only once the status is known to be 200.
    if (!sink.Flush()) {
      return Fail(Errorf("write {}: {}", file_path, SysErrorText(sink.write_errno)));
    }
    return std::move(sink.head);
  }

  const utils::ContextPtr ctx_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  // Maps each URL text in progress to its destination.
  std::map<std::string, std::string> downloading_;  // guarded by mu_
};

}  // namespace

std::string RedactUrl(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

Result<std::string> FileName(std::string_view url) {
  // Uses the same ParseTarget as FromWebDav, so both accept exactly the same URLs.
  auto target = ParseTarget(url);
  if (!target) return Fail(target.error());
  return std::move(target->file_name);
}

std::shared_ptr<Downloader> NewDownloader(utils::ContextPtr ctx,
                                          std::chrono::milliseconds timeout) {
  static std::once_flag init;
  // call_once runs curl_global_init exactly once, even when the first calls arrive together from
  // several threads.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<downloader>(std::move(ctx), timeout);
}

}  // namespace download
