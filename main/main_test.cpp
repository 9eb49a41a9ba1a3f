/*
 * Runs the built controller as a child process with a chosen argument zero, environment and
 * working directory, then checks its exit code and both output streams. Together the tests cover
 * the start-up sequence: banner, version, parse failures and help, the documentation pager (driven
 * once through a pseudo-terminal), config file errors, and the bin folder rules. The last test
 * calls Startup in-process to inspect the successful Config without running the controller. Each
 * test owns a TempDir that also serves as HOME and the default working directory. Exec writes the
 * outputs into that folder, so each run in a test overwrites the previous run's files.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "control/filesystem/mac.h"
#include "control/setup/defaults.h"
#include "control/utils/hashing.h"
#include "main/startup.h"
#include "main/target.h"
#include "main/version.h"

// Run options are written with designated initializers that leave the other fields empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// mkdtemp replaces the XXXXXX with a unique suffix and creates the directory.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "main-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // Restores 0755 on every directory first, so remove_all can also empty folders a test made
  // read-only, such as "ro" in BinFolderFatals.
  ~TempDir() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_)) {
      if (e.is_directory()) chmod(e.path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Outcome {
  // The exit status, or 128 plus the signal number if the child was killed: SIGKILL (9) gives 137.
  int code = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RunOptions {
  std::string argv0;                       // default: the executable's path
  std::map<std::string, std::string> env;  // added to a clean environment
  std::string cwd;                         // default: the temporary folder
  bool remove_cwd = false;                 // delete the working folder before the program runs
};

// Runs the real controller with standard input from /dev/null and its output in files.
Outcome Exec(const TempDir& dir, std::vector<std::string> args, const RunOptions& opt = {}) {
  // execve always runs CONTROLLER_EXE, so argument zero can be any string. This lets tests move
  // the program's apparent location, which decides the default bin folder.
  std::vector<std::string> argv_s = {opt.argv0.empty() ? CONTROLLER_EXE : opt.argv0};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The child sees only these variables plus opt.env, so CONTROLLER_* variables in the test
  // runner's environment cannot reach it.
  std::vector<std::string> env_s = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "LC_ALL=C"};
  for (const auto& [k, v] : opt.env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out_path = dir.path() + "/.stdout";
  const std::string err_path = dir.path() + "/.stderr";
  const std::string cwd = opt.cwd.empty() ? dir.path() : opt.cwd;
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Any setup failure ends the child with 127, which then shows as the exit code. After rmdir
    // the child keeps its now deleted working directory, so getcwd fails inside the controller.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(cwd.c_str()) != 0 || (opt.remove_cwd && rmdir(cwd.c_str()) != 0)) {
      _exit(127);
    }
    execve(CONTROLLER_EXE, argv.data(), envp.data());
    _exit(127);
  }
  Outcome o;
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = ReadAll(out_path);
  o.err = ReadAll(err_path);
  return o;
}

// Must match Startup's two Print calls byte for byte, including the trailing empty line.
std::string Banner() {
  return std::string("Version\t: ") + VVersion + "\nCommit\t: " + VCommit + "\nBuilt\t: " + VDate +
         "\nOS\t: " + ControllerOS + "\nARCH\t: " + ControllerARCH + "\n\n";
}

// Whether `text` has the shape of `pattern`, in which '#' stands for a digit.
bool HasShape(std::string_view text, std::string_view pattern) {
  // Lengths must be equal: "##:##" matches "12:34" but not "1:234", whose second character is not
  // a digit.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                          : text[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

// One dated fatal line: "YYYY/MM/DD HH:MM:SS message".
void ExpectFatal(const Outcome& o, const std::string& message) {
  EXPECT_EQ(o.code, 1) << o.err;
  // Fatal prefixes a 19-character timestamp and a space, so the message starts at index 20.
  EXPECT_TRUE(HasShape(o.err.substr(0, 20), "####/##/## ##:##:## ")) << o.err;
  // A stderr of 20 bytes or fewer is compared whole, so the failure shows the full text.
  EXPECT_EQ(o.err.size() > 20 ? o.err.substr(20) : o.err, message + "\n");
}

TEST(Controller, VersionPrintsBannerAndTouchesNothing) {
  TempDir dir;
  const std::string argv0 = dir.path() + "/controller";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"},
           {"--version", "--config", dir.path() + "/missing.yml", "--bin", "relative"},
           {"--version=1", "extra", "words"}}) {
    // Version ends start-up right after the banner, before the config file and bin folder are
    // looked at. So a missing file and a relative --bin cause no error, and no default folder is
    // created. The third argument set shows that "--version=1" counts and that extra words are
    // accepted.
    const Outcome o = Exec(dir, args, {.argv0 = argv0});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, Banner());
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + setup::DefaultBinDir));
  }
  // The environment variable works because settings read CONTROLLER_<KEY> automatically.
  const Outcome o = Exec(dir, {}, {.argv0 = argv0, .env = {{"CONTROLLER_VERSION", "true"}}});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, Banner());
}

TEST(Controller, BuildValues) {
  // The commit is either "unknown" or 4 to 40 lower-case hex characters.
  EXPECT_STREQ(VVersion, "v2.0.0");
  EXPECT_TRUE(HasShape(VDate, "##.##.#### ##:##:##")) << VDate;
  const std::string_view commit = VCommit;
  EXPECT_TRUE(commit == "unknown" ||
              (commit.size() >= 4 && commit.size() <= 40 &&
               commit.find_first_not_of("0123456789abcdef") == std::string_view::npos))
      << VCommit;
  EXPECT_STREQ(ControllerOS, "linux");
}

TEST(Controller, ParseFailuresAndHelpExitTwo) {
  TempDir dir;
  const std::string argv0 = "./some/where/controller";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // printed on standard output
  };
  // Parse errors print their message on stdout, and the same message then the usage on stderr.
  // Help prints only the usage on stderr. "-h" wins over a later "--version" because parsing
  // already ended with code 2.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"-token", "x"}, "unknown shorthand flag: 't' in -token"},
      {{"--debug=maybe"},
       "invalid argument \"maybe\" for \"--debug\" flag: invalid truth value \"maybe\""},
      {{"--agency"}, "flag needs an argument: --agency"},
      {{"--user-docs", "--bogus"}, "unknown flag: --bogus"},
      {{"--help"}, "flag: help requested"},
      {{"-h", "--version"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    const Outcome o = Exec(dir, c.args, {.argv0 = argv0});
    EXPECT_EQ(o.code, 2) << c.args.front();
    EXPECT_EQ(o.out, c.message + "\n");
    const std::string usage = "Usage of " + argv0 + ":\n";
    if (c.message == "flag: help requested") {
      EXPECT_THAT(o.err, StartsWith(usage));
    } else {
      EXPECT_THAT(o.err, StartsWith(c.message + "\n" + usage));
    }
    // The full usage, which lists --agency, is printed in every case.
    EXPECT_THAT(o.err, HasSubstr("--agency string"));
  }
}

TEST(Controller, UserDocsComesFirstAndFailsWithoutATerminal) {
  TempDir dir;
  // --user-docs is handled before the banner and version. With stdin from /dev/null and outputs in
  // files, the pager fails and Fatal returns 1. The second run shows that the variable name keeps
  // the hyphen.
  for (const auto& run : {Exec(dir, {"--user-docs", "--version"}),
                          Exec(dir, {}, {.env = {{"CONTROLLER_USER-DOCS", "1"}}})}) {
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");  // not even the banner
    // Skips the 20-character timestamp; the min guards against a shorter stderr.
    EXPECT_THAT(run.err.substr(std::min<std::size_t>(20, run.err.size())),
                StartsWith("error displaying documentation: "));
  }
}

// In a real terminal the documentation is shown, quitting it ends the process with 0, and
// neither the banner nor anything else is printed, even with --version.
TEST(Controller, UserDocsInATerminalEndsWithZero) {
  TempDir dir;
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  // A 25 by 80 pseudo-terminal gives the pager a real screen size.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  std::string argv0 = CONTROLLER_EXE, a1 = "--user-docs", a2 = "--version";
  std::string path_env = "PATH=/usr/bin:/bin", term_env = "TERM=xterm";
  char* argv[] = {argv0.data(), a1.data(), a2.data(), nullptr};
  char* envp[] = {path_env.data(), term_env.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    // setsid and then TIOCSCTTY make the slave the child's controlling terminal, and all three
    // standard streams are sent to it.
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0 || dup2(slave, 0) < 0 ||
        dup2(slave, 1) < 0 || dup2(slave, 2) < 0 || close(master) != 0) {
      _exit(127);
    }
    execve(CONTROLLER_EXE, argv, envp);
    _exit(127);
  }
  // Once the parent's copy of the slave is closed, reading the master fails as soon as the child's
  // side closes.
  close(slave);
  std::string screen;
  bool quit_sent = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The 100 ms timeout makes the loop recheck the 30-second deadline.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // the program closed the terminal: it has ended
    screen.append(buf, static_cast<std::size_t>(n));
    // "Page (" is taken as the sign that the pager has drawn. Ctrl+C is then sent exactly once.
    if (!quit_sent && screen.find("Page (") != std::string::npos) {
      ASSERT_EQ(write(master, "\x03", 1), 1);  // Ctrl+C, a plain byte in raw mode
      quit_sent = true;
    }
  }
  close(master);
  // If the pager never appeared, the child is killed so waitpid cannot block forever.
  if (!quit_sent) kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(quit_sent) << screen;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(screen, HasSubstr("Agents Controller"));
  // The banner's absence shows that --user-docs also suppressed --version.
  EXPECT_THAT(screen, ::testing::Not(HasSubstr("Version\t")));
}

TEST(Controller, BinFolderFatals) {
  TempDir dir;
  std::ofstream(dir.path() + "/file") << "x";
  // A regular file and a folder without any write bits provide the existing-path failure cases.
  ASSERT_EQ(mkdir((dir.path() + "/ro").c_str(), 0555), 0);
  const std::string d = dir.path();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case reaches a different check in Startup: a relative path, an existing non-directory, a
  // directory without the user write bit, a missing parent (mkdir creates one level, giving
  // ENOENT) and a path through a file (stat gives ENOTDIR).
  const std::vector<Case> cases = {
      {{"--bin", "relative/dir"}, "bin folder error: relative/dir must be an absolute path"},
      {{"--bin=" + d + "/file"}, "bin folder error: " + d + "/file path is not a directory"},
      {{"--bin", d + "/ro"},
       "bin folder error: " + d + "/ro write permission bit is not set for user"},
      {{"--bin", d + "/no/parent"},
       "error creating bin folder in directory " + d + "/no/parent; mkdir " + d +
           "/no/parent: no such file or directory"},
      {{"--bin", d + "/file/below"},
       "bin folder error: stat " + d + "/file/below: not a directory"},
  };
  for (const auto& c : cases) {
    const Outcome o = Exec(dir, c.args);
    ExpectFatal(o, c.message);
    // The banner is printed before the bin checks; the Bin line comes only after they pass.
    EXPECT_EQ(o.out, Banner());  // printed before the failure, no folder line
  }
  // The failed mkdir created no parent folders.
  EXPECT_FALSE(std::filesystem::exists(d + "/no"));
}

TEST(Controller, ConfigFileFatals) {
  TempDir dir;
  std::ofstream(dir.path() + "/bad.json") << "{";
  // The loader's message names the file without its extension and lists the searched directory.
  ExpectFatal(
      Exec(dir, {"--config", dir.path() + "/missing.yml"}),
      "error loading config file: Config File \"missing\" Not Found in \"[" + dir.path() + "]\"");
  // A bare file name leaves the list of searched directories empty.
  ExpectFatal(Exec(dir, {}, {.env = {{"CONTROLLER_CONFIG", "settings.yml"}}}),
              "error loading config file: Config File \"settings\" Not Found in \"[]\"");
  const Outcome o = Exec(dir, {"--config=" + dir.path() + "/bad.json"});
  EXPECT_EQ(o.code, 1);
  // Parser wording can vary, so only the prefix is checked.
  EXPECT_THAT(o.err, HasSubstr(" error loading config file: While parsing config: "));
}

// Stopped by an empty agency at the last step, after the folder is prepared and printed.
TEST(Controller, DefaultBinFolderBesideTheProgram) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(mkdir((d + "/bin").c_str(), 0755), 0);
  // umask can only be read by setting it, so it is set to 0 and restored. mkdir asks for 0777, so
  // the folder's mode should be 0777 without the mask bits.
  const mode_t mask = umask(0);
  umask(mask);
  struct Case {
    std::string argv0;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // An absolute argument zero puts the folder beside it. A bare name resolves to the working
  // directory. In the "./bin/../bin" case, the ".." is resolved by the joining, and the empty
  // --bin flag overrides CONTROLLER_BIN, so the default still applies. The last case takes its
  // folder from the environment and its empty agency from a file.
  const std::vector<Case> cases = {
      {d + "/bin/controller", {"--agency="}, {}, d + "/bin/_zavkagents"},
      {"controller", {"--agency="}, {}, d + "/_zavkagents"},
      {"./bin/../bin/controller",
       {"--agency=", "--bin="},
       {{"CONTROLLER_BIN", "/x"}},
       d + "/bin/_zavkagents"},
      {"controller", {}, {{"CONTROLLER_AGENCY", ""}, {"CONTROLLER_BIN", d + "/env"}}, d + "/env"},
  };
  for (const auto& c : cases) {
    // Removing the folder first proves the run itself created it.
    std::filesystem::remove_all(c.want);
    RunOptions opt;
    opt.argv0 = c.argv0;
    opt.env = c.env;
    if (c.args.empty()) {
      // Reach the last step through an agency emptied in the file instead of the flag.
      std::ofstream(d + "/config.yaml") << "agency: ''\n";
      opt.env["CONTROLLER_CONFIG"] = d + "/config.yaml";
    }
    const Outcome o = Exec(dir, c.args, opt);
    ExpectFatal(o, "controller configuration error: missing agency address");
    EXPECT_EQ(o.out, Banner() + "Bin \t: " + c.want + "\n");
    struct stat st;
    ASSERT_EQ(stat(c.want.c_str(), &st), 0) << c.want;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
  }
}

TEST(Controller, ProgramDirectoryThatCannotBeMadeAbsolute) {
  TempDir dir;
  const std::string gone = dir.path() + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  // The working directory is removed after chdir, so making a relative argument zero absolute
  // needs getcwd, and getcwd fails.
  const Outcome o = Exec(dir, {}, {.argv0 = "controller", .cwd = gone, .remove_cwd = true});
  ExpectFatal(o, "getwd: no such file or directory");
}

TEST(Controller, UndecodableDebugValue) {
  TempDir dir;
  // "yes" is rejected only when the Config is built, after the bin folder (here the existing
  // temporary folder) has passed.
  ExpectFatal(Exec(dir, {"--bin", dir.path()}, {.env = {{"CONTROLLER_DEBUG", "yes"}}}),
              "controller configuration error: cannot parse 'debug' as bool: invalid truth "
              "value \"yes\"");
}

// The success path in-process, so it does not depend on what runs after start-up.
TEST(Startup, ValidConfigWithTheFirstMac) {
  auto macs = filesystem::MacAddr();
  // Without a hardware address, Startup would stop at the MAC step.
  if (!macs) GTEST_SKIP() << "no interface with a hardware address";
  TempDir dir;
  for (const char* var : {"CONTROLLER_AGENCY", "CONTROLLER_BIN", "CONTROLLER_DEBUG",
                          "CONTROLLER_MAC", "CONTROLLER_ARCH", "CONTROLLER_OS"}) {
    unsetenv(var);
  }
  // Set("mac") in Startup must win over this variable; the check on Mac proves it.
  setenv("CONTROLLER_MAC", "aa:bb:cc:dd:ee:ff", 1);
  setup::configurator conf = setup::NewConfigurator();
  setup::FlagSet flags;
  Initialize(conf, flags);
  // --debug is a boolean flag, so "ignored" stays a positional word. With no --agency given, the
  // default address applies.
  const std::vector<std::string> args = {dir.path() + "/controller", "--token", "tok", "--debug",
                                         "ignored"};
  ::testing::internal::CaptureStdout();
  auto config = Startup(args, conf, flags);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Unset before any assertion, so a failure cannot leave the variable behind for later tests.
  unsetenv("CONTROLLER_MAC");
  ASSERT_TRUE(config) << "exit code " << config.error();
  EXPECT_EQ(out, Banner() + "Bin \t: " + dir.path() + "/_zavkagents\n");
  EXPECT_EQ(config->Mac, macs->front());
  EXPECT_EQ(config->Token, "tok");
  EXPECT_TRUE(config->Debug);
  EXPECT_EQ(config->Agency, "127.0.0.1:9191");
  EXPECT_EQ(config->Os, ControllerOS);
  EXPECT_EQ(config->Arch, ControllerARCH);
  EXPECT_EQ(config->BinFolder, dir.path() + "/_zavkagents");
  // The Id is the hash of the MAC, OS and architecture, in that order.
  EXPECT_EQ(config->Id, utils::HashString({macs->front(), ControllerOS, ControllerARCH}));
}

}  // namespace
}  // namespace app
