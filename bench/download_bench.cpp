// Package download from the local WebDAV server: our downloader against `curl -s -o` of the same
// URL, best of three rounds each, measured in the same run. `--mb N` sets the package size
// (default 200).
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "control/download/download.h"
#include "control/utils/context.h"
#include "testing/temp_dir.h"
#include "testing/webdav_server.h"

int main(int argc, char** argv) {
  return bench::Main([&] {
    namespace fs = std::filesystem;
    // The package size in MiB, 200 unless `--mb` is given.
    const long mb = bench::Flag(argc, argv, "--mb", 200);
    auto server = fixtures::WebDavServer::Start();
    if (!server) bench::Die("webdav: " + server.error().Message());
    // mb << 20 converts MiB to bytes, so 200 gives 209,715,200 bytes, written with seed 1 into the
    // server's document root.
    bench::WriteNoise((*server)->DocumentRoot() + "/package.bin",
                      static_cast<std::uint64_t>(mb) << 20, 1);
    const std::string url = (*server)->Url("package.bin");
    fixtures::TempDir out("download-bench");
    auto downloader = download::NewDownloader(utils::Context::Background());

    double best_curl = 1e9;
    double best_ours = 1e9;
    // Each round runs curl and then our downloader back to back, so load from elsewhere hits both
    // alike.
    for (int round = 0; round < 3; ++round) {
      const std::string curl_file = out.Join("curl.bin");
      auto start = bench::Clock::now();
      // curl's time includes starting the process, because Run spawns it and waits for its exit.
      if (bench::Run({"curl", "-s", "-o", curl_file, url}) != 0) bench::Die("curl failed");
      best_curl = std::min(best_curl, bench::Seconds(start));
      // A short file means a broken transfer. Checking the size keeps such a fast but wrong run
      // from counting as a best time.
      if (fs::file_size(curl_file) != static_cast<std::uintmax_t>(mb) << 20)
        bench::Die("curl: short");
      // The file is removed so the next round writes from scratch rather than over an existing
      // file.
      fs::remove(curl_file);

      const std::string our_file = out.Join("ours.bin");
      start = bench::Clock::now();
      auto type = downloader->FromWebDav(our_file, url, nullptr);
      if (!type) bench::Die("download: " + type.error().Message());
      best_ours = std::min(best_ours, bench::Seconds(start));
      if (fs::file_size(our_file) != static_cast<std::uintmax_t>(mb) << 20)
        bench::Die("ours: short");
      fs::remove(our_file);
    }
    // Sizes are in MiB, so size over seconds gives the MiB/s printed below.
    const double size = static_cast<double>(mb);
    std::printf("package: %ld MiB from %s (best of 3)\n", mb, url.c_str());
    std::printf("curl -s -o:       %.3f s  %.0f MiB/s\n", best_curl, size / best_curl);
    std::printf("FromWebDav:       %.3f s  %.0f MiB/s\n", best_ours, size / best_ours);
    // Above 1.0x means our download took less time than curl's.
    std::printf("ratio (curl time / our time): %.2fx (goal: at least 1.0x)\n",
                best_curl / best_ours);
    return 0;
  });
}
