// Extraction of a large tar.gz and zip (a few large files and `--small` files of 2 KiB, default
// 5,000; `--mb N` sets the large files' total, default 200): our decompressor against
// `bsdtar -xf`, best of three rounds each, measured in the same run.
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_util.h"
#include "control/download/decompress.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Both times start at 1e9 so the first round's times always replace them.
struct Result {
  double bsdtar = 1e9;
  double ours = 1e9;
};

Result Measure(const fixtures::TempDir& work, const std::string& archive, const char* type) {
  // One decompressor serves every round; only the extraction itself is timed.
  auto decompressor = download::NewDecompressor();
  Result best;
  for (int round = 0; round < 3; ++round) {
    // Each round extracts into an empty folder and deletes it afterwards. Neither tool then meets
    // files left by an earlier round, and the disk holds one copy at a time.
    const std::string theirs = work.Join("out-bsdtar");
    fs::create_directories(theirs);
    auto start = bench::Clock::now();
    bench::RunOrDie({"bsdtar", "-xf", archive, "-C", theirs});
    best.bsdtar = std::min(best.bsdtar, bench::Seconds(start));
    fs::remove_all(theirs);

    const std::string ours = work.Join("out-ours");
    fs::create_directories(ours);
    start = bench::Clock::now();
    // The type string chooses the format, "x-gzip" or "zip", from the tuple in main. A failure
    // throws and ends the run through bench::Main.
    if (auto done = decompressor->Decompress(archive, ours, type); !done) {
      bench::Die(std::string("decompress: ") + done.error().Message());
    }
    best.ours = std::min(best.ours, bench::Seconds(start));
    fs::remove_all(ours);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Main([&] {
    const long mb = bench::Flag(argc, argv, "--mb", 200);
    const int small = static_cast<int>(bench::Flag(argc, argv, "--small", 5000));
    fixtures::TempDir work("extract-bench");
    const std::string tree = work.Join("tree");
    // Four large files share mb MiB, so 200 gives 50 MiB each. The small files are 2 KiB each, in
    // folders of 100.
    bench::MakeTree(tree, static_cast<std::uint64_t>(mb) << 20, 4, small);
    const std::string tgz = work.Join("package.tar.gz");
    const std::string zip = work.Join("package.zip");
    // Named one by one rather than as ".": a zip entry "./" is refused as leaving the root.
    std::vector<std::string> names;
    // The top-level names are bin, large0.bin to large3.bin and small, when there are small files.
    for (const auto& e : fs::directory_iterator(tree)) names.push_back(e.path().filename());
    std::vector<std::string> pack_tgz = {"bsdtar", "-czf", tgz, "-C", tree};
    std::vector<std::string> pack_zip = {"bsdtar", "--format", "zip", "-cf", zip, "-C", tree};
    pack_tgz.insert(pack_tgz.end(), names.begin(), names.end());
    pack_zip.insert(pack_zip.end(), names.begin(), names.end());
    bench::RunOrDie(pack_tgz);
    bench::RunOrDie(pack_zip);
    // The source tree is no longer needed once both archives exist, so only the archives stay on
    // disk.
    fs::remove_all(tree);
    std::printf("package: 4 files of %ld MiB in all and %d files of 2 KiB (best of 3)\n", mb,
                small);
    // Sizes are divided by 1 << 20 to show the archives in MiB.
    std::printf("  tar.gz %.0f MiB, zip %.0f MiB\n",
                static_cast<double>(fs::file_size(tgz)) / (1 << 20),
                static_cast<double>(fs::file_size(zip)) / (1 << 20));
    for (const auto& [name, archive, type] :
         {std::tuple{"tar.gz", tgz, "x-gzip"}, std::tuple{"zip", zip, "zip"}}) {
      auto r = Measure(work, archive, type);
      std::printf(
          "%-6s bsdtar -xf %.3f s, Decompress %.3f s, ratio (our time / bsdtar time): %.2fx "
          "(goal: at most 1.1x)\n",
          name, r.bsdtar, r.ours, r.ours / r.bsdtar);
    }
    return 0;
  });
}
