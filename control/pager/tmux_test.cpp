// Drives the controller's documentation pager in a real terminal: a private tmux server with an
// 80x25 window runs `controller --user-docs`, receives keys with send-keys and shows its screen
// with capture-pane; pipe-pane records every byte the program writes, so a redraw of an unchanged
// page can be counted.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/pager/pages.h"
#include "main/docs.h"

extern char** environ;

namespace pager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWidth = 80;
constexpr int kHeight = 25;
constexpr auto kDeadline = 30s;

struct Output {
  int status = -1;
  std::string out;
};

// Runs a command to its end and returns its exit status and standard output. The environment
// loses TMUX so that a test run from inside tmux still talks only to its own server.
Output Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TMUX")) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  Output result;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.out.append(buf, n);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(fds[0]);
  return result;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // capture-pane drops trailing blanks; a page row broken after a blank has one.
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

std::string Prompt(int page, int pages) {
  return fmt::format("Page ({}/{}) [Esc or Ctrl+C: quit]:", page, pages);
}

// One private tmux server with one window whose program is a shell script. The script waits
// until the output recording is on, runs the command, then writes `stty -a` of the same terminal
// to a file and shows "exit=<code>".
class TmuxWindow {
 public:
  explicit TmuxWindow(const std::string& command, int width = kWidth, int height = kHeight) {
    static std::atomic<int> counter;
    socket_ = fmt::format("pager-test-{}-{}", getpid(), counter++);
    char tmpl[] = "/tmp/pager-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ / "tmux.conf") << "set -g status off\nset -g escape-time 0\n";
    std::ofstream(dir_ / "run.sh") << "tmux wait-for go\n"
                                   << command << "\n"
                                   << "code=$?\n"
                                   << "stty -a > " << (dir_ / "stty") << "\n"
                                   << "echo \"exit=$code\"\n"
                                   << "exec sleep 600\n";
    started_ =
        Tmux({"-f", (dir_ / "tmux.conf").string(), "new-session", "-d", "-s", "w", "-c",
              dir_.string(), "-x", std::to_string(width), "-y", std::to_string(height), "/bin/sh",
              (dir_ / "run.sh").string()})
                .status == 0 &&
        Tmux({"pipe-pane", "-t", "w", "-o", "cat >> " + (dir_ / "written").string()}).status == 0 &&
        Tmux({"wait-for", "-S", "go"}).status == 0;
  }

  ~TmuxWindow() {
    Tmux({"kill-server"});
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  bool Started() const { return started_; }
  const fs::path& Dir() const { return dir_; }

  std::string Size() {
    return Tmux({"display-message", "-p", "-t", "w", "#{pane_width}x#{pane_height}"}).out;
  }
  void SendKey(const std::string& key) { Tmux({"send-keys", "-t", "w", key}); }
  std::vector<std::string> Screen() { return Lines(Tmux({"capture-pane", "-p", "-t", "w"}).out); }
  // The "exit=<code>" row the script shows when the program has ended, or "" before that.
  std::string ExitRow() {
    for (const auto& row : Screen()) {
      if (row.starts_with("exit=")) return row;
    }
    return "";
  }
  // Everything the program has written so far.
  std::string Written() const { return ReadFile(dir_ / "written"); }

  // Polls until `done` holds; false when the deadline passes first.
  bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  Output Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_});
    return Run(args);
  }

  std::string socket_;
  fs::path dir_;
  bool started_ = false;
};

// The screen shows `page` of `pages` and the prompt below it, nothing else.
std::vector<std::string> Expected(const Pages& pages, int page) {
  std::vector<std::string> want = Lines(pages.at(page));
  want.push_back(Prompt(page, static_cast<int>(pages.size())));
  want.resize(kHeight);
  return want;
}

class UserDocsTerminal : public testing::Test {
 protected:
  void SetUp() override {
    auto pages = SplitPages(docs::UserDocs, kWidth, kHeight);
    ASSERT_TRUE(pages.has_value());
    pages_ = *pages;
    ASSERT_GE(pages_.size(), 3u);
  }

  // After `key`, the program has drawn one more time and shows `page`.
  void Press(TmuxWindow& w, const std::string& key, int page) {
    const size_t before = Count(w.Written(), "Page (");
    w.SendKey(key);
    const auto want = Expected(pages_, page);
    EXPECT_TRUE(w.WaitFor([&] { return Count(w.Written(), "Page (") == before + 1; }))
        << "no redraw after " << key;
    EXPECT_TRUE(w.WaitFor([&] { return w.Screen() == want; }))
        << "after " << key << " want page " << page << ", screen:\n"
        << testing::PrintToString(w.Screen());
  }

  static void ExpectNormalMode(const TmuxWindow& w) {
    const std::string stty = ReadFile(w.Dir() / "stty");
    std::set<std::string> settings;
    std::istringstream in(stty);
    for (std::string word; in >> word;) settings.insert(word);
    for (const char* flag : {"icanon", "echo", "isig", "icrnl", "ixon", "opost"}) {
      EXPECT_TRUE(settings.contains(flag)) << flag << " is off:\n" << stty;
    }
  }

  Pages pages_;
};

TEST_F(UserDocsTerminal, PagesForwardAndBackThenEscClears) {
  TmuxWindow w(fmt::format("'{}' --user-docs", CONTROLLER_EXE));
  ASSERT_TRUE(w.Started());
  ASSERT_EQ(w.Size(), "80x25\n");
  const int last = static_cast<int>(pages_.size());

  const auto first = Expected(pages_, 1);
  ASSERT_TRUE(w.WaitFor([&] { return w.Screen() == first; })) << testing::PrintToString(w.Screen());
  EXPECT_EQ(w.Screen()[0], "# Agents Controller");
  for (const auto& line : w.Screen()) EXPECT_LE(line.size(), 79u) << line;

  Press(w, "Up", 1);  // back at the first page: the same page again
  Press(w, "Left", 1);
  Press(w, "x", 1);  // any other key redraws
  Press(w, "Space", 1);
  Press(w, "PageDown", 1);
  Press(w, "Enter", 2);
  Press(w, "Up", 1);
  Press(w, "Right", 2);
  Press(w, "Left", 1);
  for (int page = 2; page <= last; ++page) Press(w, "Down", page);
  Press(w, "Enter", last);  // forward at the last page: the same page again
  Press(w, "Down", last);
  Press(w, "Up", last - 1);

  w.SendKey("Escape");
  ASSERT_TRUE(w.WaitFor([&] { return w.Screen()[0].starts_with("exit="); }))
      << testing::PrintToString(w.Screen());
  auto screen = w.Screen();
  EXPECT_EQ(screen[0], "exit=0");
  for (size_t i = 1; i < screen.size(); ++i) EXPECT_EQ(screen[i], "") << "row " << i;
  // The screen was cleared after the last prompt, before the program ended.
  const std::string written = w.Written();
  EXPECT_GT(written.rfind("\x1b[H\x1b[2J"), written.rfind("Page ("));
  ExpectNormalMode(w);
}

TEST_F(UserDocsTerminal, CtrlCQuitsThePagerNotTheProcess) {
  TmuxWindow w(fmt::format("'{}' --user-docs", CONTROLLER_EXE));
  ASSERT_TRUE(w.Started());
  const auto first = Expected(pages_, 1);
  ASSERT_TRUE(w.WaitFor([&] { return w.Screen() == first; }));
  Press(w, "Down", 2);
  w.SendKey("C-c");
  ASSERT_TRUE(w.WaitFor([&] { return w.Screen()[0].starts_with("exit="); }));
  EXPECT_EQ(w.Screen()[0], "exit=0");
  ExpectNormalMode(w);
}

TEST_F(UserDocsTerminal, OutputToFileIsFatal) {
  TmuxWindow w(fmt::format("'{}' --user-docs > out.txt 2> err.txt", CONTROLLER_EXE));
  ASSERT_TRUE(w.Started());
  ASSERT_TRUE(w.WaitFor([&] { return !w.ExitRow().empty(); }));
  EXPECT_EQ(w.Screen()[0], "exit=1");
  const std::string err = ReadFile(w.Dir() / "err.txt");
  EXPECT_NE(err.find(" error displaying documentation: cannot read the terminal size: "),
            std::string::npos)
      << err;
  EXPECT_EQ(ReadFile(w.Dir() / "out.txt"), "");
  ExpectNormalMode(w);
}

// Too few rows for a page and the prompt: an error, not an endless page or a wrapped count.
TEST_F(UserDocsTerminal, WindowTooSmallIsFatal) {
  TmuxWindow w(fmt::format("'{}' --user-docs 2> err.txt", CONTROLLER_EXE), kWidth, 2);
  ASSERT_TRUE(w.Started());
  ASSERT_EQ(w.Size(), "80x2\n");
  ASSERT_TRUE(w.WaitFor([&] { return !w.ExitRow().empty(); }));
  EXPECT_EQ(w.ExitRow(), "exit=1");
  const std::string err = ReadFile(w.Dir() / "err.txt");
  EXPECT_NE(err.find(" error displaying documentation: the terminal is too small (80x2)"),
            std::string::npos)
      << err;
  EXPECT_EQ(Count(w.Written(), "Page ("), 0u);
  ExpectNormalMode(w);
}

}  // namespace
}  // namespace pager
