/*
 * Runs the controller's start-up in numbered steps. Initialize must run first: it registers the
 * base flags, reads CONTROLLER_* variables and sets defaults. Startup then parses and binds the
 * flags, and either shows the documentation, or prints the banner and stops for a version request.
 * Otherwise it loads the optional config file, settles the bin folder, records the MAC address and
 * builds the Config. Every early end returns std::unexpected with an exit code: the parser's own
 * code, 0 for documentation or version, and 1 from Fatal.
 */
#include "main/startup.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "control/filesystem/mac.h"
#include "control/filesystem/writable.h"
#include "control/pager/pager.h"
#include "control/setup/defaults.h"
#include "control/setup/lexical_path.h"
#include "main/docs.h"
#include "main/target.h"
#include "main/version.h"

namespace app {
namespace {

// The system's error text in the lower-case form of the program's own messages.
std::string ErrnoText(int err) {
  // "No such file or directory" becomes "no such file or directory".
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing after every print keeps the banner ahead of any later stderr line or pager output.
  std::fflush(stdout);
}

// The program's directory as an absolute path: argument zero's directory part made absolute
// against the working directory.
utils::Result<std::string> ProgramDir(std::string_view argv0) {
  // An absolute directory part is returned as is. Otherwise it is joined to the working directory,
  // so a bare "controller" resolves to the working directory itself.
  std::string dir = setup::DirPath(argv0);
  if (dir.starts_with("/")) return dir;
  char cwd[4096];
  // This fails when the working directory has been deleted, giving "getwd: no such file or
  // directory".
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    return utils::Fail(utils::Errorf("getwd: {}", ErrnoText(errno)));
  }
  return setup::JoinPath({cwd, dir});
}

}  // namespace

int Fatal(std::string_view msg) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = fmt::format("{} {}", stamp, msg);
  // A newline is added only when missing, so messages that already end in one do not produce an
  // empty line.
  if (!line.ends_with('\n')) line += '\n';
  // Flushing stdout first writes any pending banner text before the error line.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

void Initialize(setup::configurator& conf, setup::FlagSet& flags) {
  setup::BaseArguments(flags);
  setup::Loader& settings = conf.Settings();
  // Each key is then also read from CONTROLLER_<KEY>, upper-cased. A flag given on the command
  // line, even with an empty value, wins over the variable.
  settings.SetEnvPrefix("controller");
  settings.AutomaticEnv();
  // Used when neither a flag, a variable nor the file sets the agency. An explicitly empty value
  // ends in "missing agency address" at step 12.
  settings.SetDefault("agency", "127.0.0.1:9191");
  settings.SetDefault("arch", ControllerARCH);
  settings.SetDefault("os", ControllerOS);
}

std::expected<setup::Config, int> Startup(std::span<const std::string> args,
                                          setup::configurator& conf, setup::FlagSet& flags) {
  // 1-2: parse and bind.
  if (int code = setup::ParseCommandLine(flags, args); code != 0) return std::unexpected(code);
  setup::Loader& settings = conf.Settings();
  settings.BindFlags(flags);

  // 3: the documentation, instead of everything else.
  if (settings.GetBool("user-docs")) {
    // A pager failure, such as having no terminal, is fatal. After a successful display, Startup
    // returns 0 with nothing else printed.
    if (auto shown = pager::New()->Print(docs::UserDocs); !shown) {
      return std::unexpected(
          Fatal(fmt::format("error displaying documentation: {}", shown.error())));
    }
    return std::unexpected(0);
  }

  // 4-5: banner, and the version request ends here.
  Print(fmt::format("Version\t: {}\nCommit\t: {}\nBuilt\t: {}\n", VVersion, VCommit, VDate));
  Print(fmt::format("OS\t: {}\nARCH\t: {}\n\n", ControllerOS, ControllerARCH));
  if (settings.GetBool("version")) return std::unexpected(0);

  // 6: the configuration file.
  if (const std::string config = settings.GetString("config"); !config.empty()) {
    if (auto loaded = conf.LoadConfigFile(config); !loaded) {
      return std::unexpected(Fatal(fmt::format("error loading config file: {}", loaded.error())));
    }
  }

  // 7: the package folder, by default beside the executable.
  std::string binFolder = settings.GetString("bin");
  if (binFolder.empty()) {
    // Without arguments the directory part is taken from an empty argument zero.
    auto dir = ProgramDir(args.empty() ? std::string_view() : std::string_view(args.front()));
    if (!dir) return std::unexpected(Fatal(dir.error().Message()));
    binFolder = setup::JoinPath({*dir, setup::DefaultBinDir});
    // Written back so ControllerConfig sees the computed folder.
    settings.Set("bin", binFolder);
  }

  // 8: absolute only.
  if (!binFolder.starts_with("/")) {
    return std::unexpected(
        Fatal(fmt::format("bin folder error: {} must be an absolute path", binFolder)));
  }

  // 9: usable, or created (one level, no parents).
  struct stat st;
  if (stat(binFolder.c_str(), &st) == 0) {
    // An existing path must pass IsWritable; its error text follows "bin folder error: ".
    if (auto usable = filesystem::IsWritable(binFolder); !usable) {
      return std::unexpected(Fatal(fmt::format("bin folder error: {}", usable.error())));
    }
  } else if (errno == ENOENT) {
    // Only the last level is created, with 0777 reduced by the umask. EEXIST is accepted in case
    // the folder appeared between stat and mkdir.
    if (mkdir(binFolder.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(
          Fatal(fmt::format("error creating bin folder in directory {}; mkdir {}: {}", binFolder,
                            binFolder, ErrnoText(errno))));
    }
  } else {
    // Other stat failures land here, such as ENOTDIR when a path component is a file.
    return std::unexpected(
        Fatal(fmt::format("bin folder error: stat {}: {}", binFolder, ErrnoText(errno))));
  }

  // 10
  Print(fmt::format("Bin \t: {}\n", binFolder));

  // 11: the host's identity follows the first interface with a hardware address.
  auto macs = filesystem::MacAddr();
  if (!macs) {
    return std::unexpected(
        Fatal(fmt::format("impossible to obtain MAC address; {}", macs.error())));
  }
  // Overrides any mac value from the environment or the config file.
  settings.Set("mac", macs->front());

  // 12
  auto config = conf.ControllerConfig();
  // Decoding failures land here, such as an unparsable debug value or an empty agency.
  if (!config) {
    return std::unexpected(
        Fatal(fmt::format("controller configuration error: {}", config.error())));
  }
  return std::move(*config);
}

}  // namespace app
