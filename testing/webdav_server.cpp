/*
 * Runs a real Apache httpd with WebDAV as a child process for tests, configured inside a private
 * TempDir. Start prepares folders, the configuration and the two password files once, then picks a
 * free loopback port and launches, for up to five attempts. Launch spawns apache through setpriv
 * in a process group of its own, tracks it with a pidfd, and polls until the port accepts
 * connections. Stop ends the parent and then the whole group and reaps it; both failed launches
 * and the destructor call it. Place and PlaceFile put content under htdocs with modes the www-data
 * workers can read.
 */
#include "testing/webdav_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace fixtures {

namespace {

using utils::Errorf;
using utils::Fail;

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kDigestRealm = "dav-digest";

// Apache expands ${DAV_ROOT} and ${DAV_PORT} from the environment Launch passes in.
// ${DAV_SLOW_RATE} is instead replaced in the text by Prepare.
constexpr const char* kConfig = R"(ServerRoot "${DAV_ROOT}"
ServerName 127.0.0.1
Listen 127.0.0.1:${DAV_PORT}
PidFile "${DAV_ROOT}/run/httpd.pid"
DefaultRuntimeDir "${DAV_ROOT}/run"
ErrorLog "${DAV_ROOT}/logs/error.log"
LogLevel warn
User www-data
Group www-data
Timeout 30
LoadModule mpm_event_module   /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authn_core_module  /usr/lib/apache2/modules/mod_authn_core.so
LoadModule authn_file_module  /usr/lib/apache2/modules/mod_authn_file.so
LoadModule authz_core_module  /usr/lib/apache2/modules/mod_authz_core.so
LoadModule authz_user_module  /usr/lib/apache2/modules/mod_authz_user.so
LoadModule auth_basic_module  /usr/lib/apache2/modules/mod_auth_basic.so
LoadModule auth_digest_module /usr/lib/apache2/modules/mod_auth_digest.so
LoadModule dav_module         /usr/lib/apache2/modules/mod_dav.so
LoadModule dav_fs_module      /usr/lib/apache2/modules/mod_dav_fs.so
LoadModule env_module         /usr/lib/apache2/modules/mod_env.so
LoadModule ratelimit_module   /usr/lib/apache2/modules/mod_ratelimit.so
LoadModule alias_module       /usr/lib/apache2/modules/mod_alias.so
RedirectMatch 302 ^/moved/(.*)$ http://127.0.0.1:${DAV_PORT}/$1
RedirectMatch 302 ^/to-ftp/(.*)$ ftp://127.0.0.1:${DAV_PORT}/$1
RedirectMatch 302 ^/to-file/(.*)$ file:///$1
DocumentRoot "${DAV_ROOT}/htdocs"
DavLockDB "${DAV_ROOT}/lock/davlock"
<Directory />
  AllowOverride None
  Require all denied
</Directory>
<Directory "${DAV_ROOT}/htdocs">
  Dav On
  Require all granted
</Directory>
<Directory "${DAV_ROOT}/htdocs/basic">
  AuthType Basic
  AuthName "dav-basic"
  AuthBasicProvider file
  AuthUserFile "${DAV_ROOT}/basic.htpasswd"
  Require valid-user
</Directory>
<Directory "${DAV_ROOT}/htdocs/digest">
  AuthType Digest
  AuthName "dav-digest"
  AuthDigestDomain /digest/
  AuthDigestProvider file
  AuthUserFile "${DAV_ROOT}/digest.htdigest"
  Require valid-user
</Directory>
<Directory "${DAV_ROOT}/htdocs/slow">
  SetOutputFilter RATE_LIMIT
  SetEnv rate-limit ${DAV_SLOW_RATE}
  SetEnv rate-initial-burst 0
</Directory>
)";

// Returns the raw digest bytes; the length depends on the algorithm, 20 for SHA1 and 16 for MD5.
std::string Digest(const char* algorithm, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_get_digestbyname(algorithm), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Gives two lower-case hex digits per byte, so bytes 0x0a 0xff give "0aff".
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL. For a 20-byte SHA1
  // digest that is 4*7+1 = 29 bytes, and the returned count of 28 trims the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A port that was free a moment ago. Apache binds it a little later; a lost race shows as a
// failed start and is retried with another port.
utils::Result<int> FreePort() {
  // Binding port 0 lets the kernel choose a port, and getsockname reads the choice back. The
  // socket is closed so apache can bind the port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Errorf("bind: {}", std::strerror(err)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Waits up to `timeout` for the process behind `pidfd` to end; true when it has.
bool WaitExit(int pidfd, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when its process exits. An interrupted poll restarts with the full
  // timeout.
  pollfd p{pidfd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

}  // namespace

utils::Result<std::unique_ptr<WebDavServer>> WebDavServer::Start(Options options) {
  // Only the port choice and the launch repeat, each attempt with a new port. A FreePort failure
  // ends the attempts at once, while launch failures keep the last error for the result.
  std::unique_ptr<WebDavServer> server(new WebDavServer());
  if (auto ok = server->Prepare(options); !ok) return Fail(ok.error());
  utils::Error last{"apache did not start"};
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = FreePort();
    if (!port) return Fail(port.error());
    server->port_ = *port;
    auto ok = server->Launch();
    if (ok) return server;
    last = ok.error();
  }
  return Fail(last);
}

utils::Result<void> WebDavServer::Prepare(const Options& options) {
  const std::string& root = root_.Path();
  // apache's workers run as www-data and must reach the served tree.
  ::chmod(root.c_str(), 0755);
  for (const char* dir : {"run", "logs", "lock", "htdocs/basic", "htdocs/digest", "htdocs/slow"}) {
    std::error_code ec;
    std::filesystem::create_directories(root + "/" + dir, ec);
    if (ec) return Fail(Errorf("mkdir {}: {}", dir, ec.message()));
  }
  for (const char* dir : {"htdocs", "htdocs/basic", "htdocs/digest", "htdocs/slow"}) {
    ::chmod((root + "/" + dir).c_str(), 0755);
  }
  // Only root can chown. The lock folder holds DavLockDB, which the www-data workers write;
  // without root or without that user, this step is left out.
  if (::geteuid() == 0) {
    if (passwd* pw = ::getpwnam("www-data"); pw != nullptr) {
      if (::chown((root + "/lock").c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        return Fail(Errorf("chown lock: {}", std::strerror(errno)));
      }
    }
  }
  std::string config = kConfig;
  const std::string rate_key = "${DAV_SLOW_RATE}";
  // Only the first occurrence is replaced, and the template holds exactly one.
  config.replace(config.find(rate_key), rate_key.size(),
                 std::to_string(options.slow_kib_per_second));
  WriteFile(root + "/httpd.conf", config, 0644);
  // An htpasswd {SHA} line holds the Base64 of the password's SHA1. An htdigest line is
  // user:realm:hex MD5 of "user:realm:password", and its realm must match the digest folder's
  // AuthName.
  WriteFile(root + "/basic.htpasswd",
            fmt::format("{}:{{SHA}}{}\n", kUser, Base64(Digest("SHA1", kPassword))), 0644);
  WriteFile(
      root + "/digest.htdigest",
      fmt::format("{}:{}:{}\n", kUser, kDigestRealm,
                  Hex(Digest("MD5", fmt::format("{}:{}:{}", kUser, kDigestRealm, kPassword)))),
      0644);
  return {};
}

utils::Result<void> WebDavServer::Launch() {
  const std::string& root = root_.Path();
  std::vector<std::string> env_text;
  // Inherited DAV_ROOT and DAV_PORT are dropped so the values appended below are the only ones
  // apache sees.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("DAV_ROOT=") && !v.starts_with("DAV_PORT=")) env_text.emplace_back(v);
  }
  env_text.push_back("DAV_ROOT=" + root);
  env_text.push_back("DAV_PORT=" + std::to_string(port_));
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string conf = root + "/httpd.conf";
  // setpriv execs apache in place with a parent-death signal, so a test program that crashes
  // before its destructors run does not leave the server behind.
  std::vector<std::string> args_text = {kSetpriv, "--pdeathsig", "TERM", kApache,
                                        "-f",     conf,          "-DFOREGROUND"};
  std::vector<char*> argv;
  for (auto& s : args_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::string out_log = root + "/logs/console.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null. Standard output is appended to console.log and standard error
  // shares it, so ErrorLog can report start-up messages.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own lets Stop reach every worker, whatever state the parent is in.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child gets an empty signal mask and default handling for every signal, so signals the test
  // program blocks or ignores still reach apache. Group 0 makes the child lead a group whose id is
  // its pid, which kill(-pid_) targets.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kSetpriv, &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("spawn {}: {}", kApache, std::strerror(rc)));
  pid_ = pid;
  // The pidfd lets WaitExit detect exit without reaping the child. If it cannot be opened, the
  // child is killed and reaped here.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid_ = -1;
    return Fail(Errorf("pidfd_open: {}", std::strerror(err)));
  }
  ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);

  // Tries a connection, then waits 20 ms on the pidfd, until 20 s pass or apache exits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port_)) return {};
    // An exit means the start failed (often: the port was taken meanwhile).
    if (WaitExit(pidfd_, std::chrono::milliseconds(20))) break;
  }
  std::string log = ErrorLog();
  Stop();
  return Fail(Errorf("apache did not start on port {}: {}", port_, log));
}

void WebDavServer::Stop() {
  // A negative pid_ means nothing is running, so a second call, such as the destructor after a
  // failed Launch, returns at once.
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // After SIGTERM the parent gets 15 s to end its workers; past that, the whole group is killed.
  if (!WaitExit(pidfd_, std::chrono::seconds(15))) ::kill(-pid_, SIGKILL);
  // Workers that outlived their parent still carry its group id; the group lives on until the
  // parent is reaped.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  // Reaping the parent releases its pid and group id; the loop repeats only on EINTR.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

WebDavServer::~WebDavServer() { Stop(); }

std::string WebDavServer::Origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string WebDavServer::Url(std::string_view escaped_path) const {
  return Origin() + "/" + std::string(escaped_path);
}

std::string WebDavServer::DocumentRoot() const { return root_.Join("htdocs"); }

void WebDavServer::Place(std::string_view relative_path, std::string_view content) const {
  // For "a/b/f.txt" the loop below sets htdocs/a/b and then htdocs/a to 0755, stopping before
  // DocumentRoot itself.
  std::string path = DocumentRoot() + "/" + std::string(relative_path);
  WriteFile(path, content, 0644);
  // Folders made on the way must be reachable by the workers too.
  for (auto dir = std::filesystem::path(path).parent_path();
       dir.string().size() > DocumentRoot().size(); dir = dir.parent_path()) {
    ::chmod(dir.c_str(), 0755);
  }
}

// Copies `source` over any existing file, then gives the file and its folders the same modes as
// Place. A copy error aborts.
void WebDavServer::PlaceFile(std::string_view relative_path, const std::string& source) const {
  std::string path = DocumentRoot() + "/" + std::string(relative_path);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "fixture failure: copy %s: %s\n", source.c_str(), ec.message().c_str());
    std::abort();
  }
  ::chmod(path.c_str(), 0644);
  for (auto dir = std::filesystem::path(path).parent_path();
       dir.string().size() > DocumentRoot().size(); dir = dir.parent_path()) {
    ::chmod(dir.c_str(), 0755);
  }
}

// Returns error.log followed by console.log, as one text.
std::string WebDavServer::ErrorLog() const {
  std::ifstream in(root_.Join("logs/error.log"));
  std::ostringstream s;
  s << in.rdbuf();
  std::ifstream console(root_.Join("logs/console.log"));
  s << console.rdbuf();
  return s.str();
}

}  // namespace fixtures
