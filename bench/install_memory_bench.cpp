// Peak resident memory of the install path (download from the local WebDAV server, then
// extraction) through the real controller. Each install runs in a fresh child process, so its
// high-water mark (VmHWM, and getrusage's ru_maxrss) belongs to that install alone: an idle
// controller, a package of a fifth of `--mb` and one of `--mb` MiB (default 500). Flat means the
// peak does not grow with the package.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "bench/package_options.h"
#include "control/controller.h"
#include "control/utils/context.h"
#include "testing/recording_service.h"
#include "testing/temp_dir.h"
#include "testing/webdav_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Child: installs `url` (or nothing when it is "-") into `bin_folder`, then prints
// "<VmHWM kB> <ru_maxrss kB> <seconds>".
int Child(const std::string& url, const std::string& bin_folder) {
  setup::Config config;
  config.Id = "bench";
  config.Os = "linux";
  config.Arch = "amd64";
  config.BinFolder = bin_folder;
  auto controller = control::NewController(config);
  auto service = std::make_shared<fixtures::RecordingService>();
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  // The recording service collects the controller's state reports, which the install loop below
  // reads.
  if (!controller->Initialize(ctx, service)) bench::Die("initialize failed");
  auto start = bench::Clock::now();
  // With "-" nothing is installed, so the child's peak is that of an idle controller alone.
  if (url != "-") {
    agency::InstallRequest request;
    request.set_agentid(1);
    request.set_url(url);
    *request.mutable_options() = bench::PackageOptions();
    auto answer = controller->HandleInstall(request);
    // The install answers INSTALLING at once; completion arrives later as a report to the service.
    if (answer.state() != agency::INSTALLING) bench::Die("install: " + answer.reason());
    // If WaitFor returns without seeing INSTALLED, the reports are checked for INSTALL_FAILED, so
    // a failed install ends the child instead of waiting again.
    for (;;) {
      if (service->WaitFor(1, agency::INSTALLED)) break;
      for (const auto& r : service->Reports(1)) {
        if (r.state() == agency::INSTALL_FAILED) bench::Die("install failed: " + r.reason());
      }
    }
  }
  // Only the install is timed, not the controller's start or close.
  const double secs = bench::Seconds(start);
  (void)controller->Close();
  cancel();
  controller.reset();
  rusage usage{};
  // Read after close, so the peak covers the whole child. On Linux ru_maxrss is in kilobytes,
  // matching VmHWM's kB.
  getrusage(RUSAGE_SELF, &usage);
  // This one line is the child's whole output, and RunChild parses it with fscanf.
  std::printf("%ld %ld %.3f\n", bench::StatusField("VmHWM"), usage.ru_maxrss, secs);
  return 0;
}

struct Peak {
  long hwm_kb = 0;
  long maxrss_kb = 0;
  double seconds = 0;
};

Peak RunChild(const std::string& self, const std::string& url, const std::string& bin_folder) {
  fs::create_directories(bin_folder);
  // The same binary is started again with `--child`, which main turns into a call to Child. The
  // output of a fresh process then belongs to one install alone.
  std::string command = self + " --child " + url + " " + bin_folder;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) bench::Die("popen failed");
  Peak p;
  int got = std::fscanf(pipe, "%ld %ld %lf", &p.hwm_kb, &p.maxrss_kb, &p.seconds);
  // A child that fails throws, and bench::Main makes it exit 1. pclose then returns nonzero, and
  // fewer than three parsed fields also counts as a failure.
  if (pclose(pipe) != 0 || got != 3) bench::Die("child failed for " + url);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Main([&] {
    // Exactly four arguments starting with `--child` select child mode, before any flag parsing or
    // server start.
    if (argc == 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
    const long mb = bench::Flag(argc, argv, "--mb", 500);
    // The path of the running executable, so each child runs this very benchmark.
    const std::string self = fs::read_symlink("/proc/self/exe");
    auto server = fixtures::WebDavServer::Start();
    if (!server) bench::Die("webdav: " + server.error().Message());
    fixtures::TempDir work("memory-bench");

    // A fifth of `--mb` and `--mb` itself: the default 500 gives 100 and 500 MiB.
    const long sizes[] = {mb / 5, mb};
    Peak idle = RunChild(self, "-", work.Join("bin-idle"));
    Peak peaks[2];
    double archive_mib[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const std::string tree = work.Join("tree");
      // Four large files sharing the size and 1000 small files of 2 KiB.
      bench::MakeTree(tree, static_cast<std::uint64_t>(sizes[i]) << 20, 4, 1000);
      const std::string name = "package" + std::to_string(sizes[i]) + ".tar.gz";
      bench::RunOrDie({"bsdtar", "-czf", (*server)->DocumentRoot() + "/" + name, "-C", tree, "."});
      fs::remove_all(tree);
      archive_mib[i] =
          static_cast<double>(fs::file_size((*server)->DocumentRoot() + "/" + name)) / (1 << 20);
      const std::string bin = work.Join("bin" + std::to_string(i));
      peaks[i] = RunChild(self, (*server)->Url(name), bin);
      // The installed folder and the archive are deleted before the next size, so disk use never
      // holds both packages.
      fs::remove_all(bin);
      fs::remove((*server)->DocumentRoot() + "/" + name);
    }
    std::printf("idle controller:            VmHWM %6.1f MiB, ru_maxrss %6.1f MiB\n",
                idle.hwm_kb / 1024.0, idle.maxrss_kb / 1024.0);
    for (int i = 0; i < 2; ++i) {
      std::printf(
          "install of %4ld MiB package (%.0f MiB tar.gz): VmHWM %6.1f MiB, "
          "ru_maxrss %6.1f MiB (%.1f s)\n",
          sizes[i], archive_mib[i], peaks[i].hwm_kb / 1024.0, peaks[i].maxrss_kb / 1024.0,
          peaks[i].seconds);
    }
    // The difference in kB, shown in MiB: 40960 kB and 43008 kB give +2.0 MiB, which counts as
    // flat because it is under 4.
    const double growth = (peaks[1].hwm_kb - peaks[0].hwm_kb) / 1024.0;
    // "Under 64 MiB" tests the larger install's peak against 64 * 1024 kB.
    std::printf(
        "growth from %ld to %ld MiB: %+.1f MiB (%s); peak %s 64 MiB (goal: under 64 MiB, "
        "flat)\n",
        sizes[0], sizes[1], growth, growth < 4.0 ? "flat" : "NOT flat",
        peaks[1].hwm_kb < 64 * 1024 ? "under" : "OVER");
    return 0;
  });
}
