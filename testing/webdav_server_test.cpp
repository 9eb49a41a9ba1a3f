/*
 * Checks the WebDAV fixture end to end by talking raw HTTP/1.0 over loopback sockets and by
 * scanning /proc for processes. While the server is up, the test stores files, expects the open
 * area to serve them, and expects the digest and basic areas to challenge with the matching
 * scheme. After the server goes out of scope, it checks that nothing answers on the old port, that
 * no process still names the fixture's folder, and that the temporary tree is gone.
 */
#include "testing/webdav_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fixtures {
namespace {

// One HTTP/1.0 GET over a plain socket; the whole answer, or "" when nothing listens.
std::string Get(int port, const std::string& path) {
  // With HTTP/1.0 the server closes the connection after its answer, so the read loop below ends
  // at end of file and `answer` holds the status line, headers and body. When connect fails, the
  // function returns the empty string.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Processes whose command line names `needle`.
int ProcessesNaming(const std::string& needle) {
  int count = 0;
  // Entries of /proc that are not processes have no readable cmdline and are skipped. Arguments in
  // cmdline are separated by NUL bytes, and `find` still matches across the whole buffer.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    if (!in) continue;
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(needle) != std::string::npos) ++count;
  }
  return count;
}

TEST(WebDavServerTest, ServesTheAreasAndLeavesNothingBehind) {
  int port = 0;
  std::string root;
  {
    auto server = WebDavServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    port = (*server)->Port();
    root = (*server)->DocumentRoot();
    (*server)->Place("dir/file.txt", "hello");
    (*server)->Place("digest/secret.txt", "hidden");
    (*server)->Place("basic/secret.txt", "hidden");
    // The error log is streamed only when this expectation fails.
    EXPECT_TRUE(Get(port, "/dir/file.txt").starts_with("HTTP/1.1 200")) << (*server)->ErrorLog();
    // The body must be exactly "hello" right after the blank line that ends the headers.
    EXPECT_TRUE(Get(port, "/dir/file.txt").ends_with("\r\n\r\nhello"));
    std::string digest = Get(port, "/digest/secret.txt");
    EXPECT_TRUE(digest.starts_with("HTTP/1.1 401")) << digest;
    EXPECT_NE(digest.find("WWW-Authenticate: Digest"), std::string::npos);
    std::string basic = Get(port, "/basic/secret.txt");
    EXPECT_NE(basic.find("WWW-Authenticate: Basic"), std::string::npos) << basic;
    // The needle is the document root with its last seven characters dropped. While the server
    // runs, at least one process command line must contain it.
    EXPECT_GT(ProcessesNaming(root.substr(0, root.size() - 7)), 0);
  }
  // The destructor has stopped the server, so connect is refused and Get returns "".
  EXPECT_EQ(Get(port, "/dir/file.txt"), "");
  EXPECT_EQ(ProcessesNaming(root.substr(0, root.size() - 7)), 0) << "no apache left running";
  // The fixture's TempDir has been destroyed along with the server.
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace fixtures
