// sample-agent: the smallest useful agent, for the demo, the end-to-end tests and as a model
// for agent authors. It reads the configuration file the controller writes, prints a heartbeat
// line with a counter to standard output, a note to standard error every fifth beat, and ends
// with the configured exit code after the configured number of beats (never, by default).
//
// Configuration (YAML, one "key: value" per line; unknown keys are ignored):
//   interval_ms: 1000      time between heartbeats
//   exit_after: 0          beats before exiting; 0 runs until stopped
//   exit_code: 0           exit status when exit_after is reached
//   message: hello         text carried by every heartbeat
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

struct Config {
  long interval_ms = 1000;
  long exit_after = 0;
  int exit_code = 0;
  std::string message = "hello from the sample agent";
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string_view Unquote(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

bool ParseNumber(std::string_view text, long& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Returns an error text, empty on success.
std::string Load(const char* path, Config& config) {
  std::ifstream in(path);
  if (!in) return std::string("cannot read ") + path + ": " + std::strerror(errno);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == '#') continue;
    auto colon = l.find(':');
    if (colon == std::string_view::npos) {
      return "line " + std::to_string(number) + ": expected \"key: value\"";
    }
    std::string_view key = Trim(l.substr(0, colon));
    std::string_view value = Unquote(Trim(l.substr(colon + 1)));
    long n = 0;
    bool numeric = key == "interval_ms" || key == "exit_after" || key == "exit_code";
    if (numeric && (!ParseNumber(value, n) || n < 0)) {
      return "line " + std::to_string(number) + ": " + std::string(key) +
             " must be a non-negative number";
    }
    if (key == "interval_ms") config.interval_ms = n;
    if (key == "exit_after") config.exit_after = n;
    if (key == "exit_code") config.exit_code = static_cast<int>(n);
    if (key == "message") config.message = std::string(value);
  }
  return "";
}

// Sleeps `ms` milliseconds unless a stop signal arrives first.
void Pause(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (!g_stop && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* config_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--config-file" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg.starts_with("--config-file=")) {
      config_path = argv[i] + 14;
    }
  }
  if (config_path == nullptr) {
    std::fprintf(stderr, "sample-agent: usage: sample-agent --config-file FILE\n");
    return 2;
  }
  Config config;
  if (std::string err = Load(config_path, config); !err.empty()) {
    std::fprintf(stderr, "sample-agent: %s\n", err.c_str());
    return 2;
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::fprintf(stderr, "sample-agent: started, pid %d, every %ld ms\n", static_cast<int>(getpid()),
               config.interval_ms);
  for (long beat = 1; !g_stop; ++beat) {
    std::printf("heartbeat %ld: %s\n", beat, config.message.c_str());
    std::fflush(stdout);
    if (beat % 5 == 0) std::fprintf(stderr, "sample-agent: %ld heartbeats so far\n", beat);
    if (config.exit_after > 0 && beat >= config.exit_after) {
      std::fprintf(stderr, "sample-agent: exiting with code %d after %ld heartbeats\n",
                   config.exit_code, beat);
      return config.exit_code;
    }
    Pause(config.interval_ms);
  }
  std::fprintf(stderr, "sample-agent: stopping on signal\n");
  return 0;
}
