// Small helpers shared by the benchmarks: timing, running a tool to its end, building a tree of
// files to pack, and reading the process's memory and thread figures.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A failed step. Thrown rather than exiting at once, so the fixtures on the stack (the WebDAV
// server, supervisord, agent processes, temporary folders) are stopped and removed on the way out.
struct Failure {
  std::string what;
};

[[noreturn]] inline void Die(std::string_view what) { throw Failure{std::string(what)}; }

// Runs a benchmark's body and turns a failure into a message and exit status 1.
template <typename Body>
int Main(Body body) {
  try {
    return body();
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s\n", f.what.c_str());
    return 1;
  }
}

// Runs `argv` (argv[0] is looked up in PATH), optionally with its standard output sent to
// /dev/null, and returns its exit status; -1 when it could not be started.
inline int Run(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void RunOrDie(const std::vector<std::string>& args) {
  if (Run(args) != 0) Die("failed: " + args.front());
}

// Bytes that deflate shrinks to about half (4 bits of entropy a byte), so both compression and
// extraction do real work.
inline void WriteNoise(const std::string& path, std::uint64_t size, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) Die("cannot write " + path);
  std::vector<char> block(1 << 20);
  std::uint32_t x = seed | 1u;
  while (size > 0) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>('a' + (x & 15));
    }
    auto n = std::min<std::uint64_t>(size, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
  if (!out) Die("cannot write " + path);
}

// A package tree under `dir`: bin/agent (a shell script that sleeps), `large` files sharing
// `total_bytes` and `small` files of 2 KiB spread over folders of 100.
inline void MakeTree(const std::string& dir, std::uint64_t total_bytes, int large, int small) {
  namespace fs = std::filesystem;
  fs::create_directories(dir + "/bin");
  {
    std::ofstream agent(dir + "/bin/agent");
    agent << "#!/bin/sh\nexec sleep 100000\n";
  }
  fs::permissions(dir + "/bin/agent", fs::perms(0755));
  for (int i = 0; i < large; ++i) {
    WriteNoise(dir + "/large" + std::to_string(i) + ".bin", total_bytes / large, 2463534242u + i);
  }
  for (int i = 0; i < small; ++i) {
    std::string sub = dir + "/small/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(sub);
    WriteNoise(sub + "/f" + std::to_string(i) + ".txt", 2048, 7u + i);
  }
}

// "VmHWM" or "Threads" etc. of /proc/self/status, in the file's unit (kB for memory).
inline long StatusField(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

inline long ThreadCount() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Reads `--name value` from the command line; `fallback` when absent.
inline long Flag(int argc, char** argv, std::string_view name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

}  // namespace bench
