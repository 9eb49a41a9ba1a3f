// agency: a local Agency for trying the controller and testing agent packages on one machine.
// It serves agency.AgentControl, sends the commands of a script or typed at a prompt, and
// prints every answer, state report, logs stream and the controller's identity.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/agency/printer.h"
#include "tools/agency/script.h"
#include "tools/agency/session.h"

namespace {

// Printed by --help, and printed again after any bad argument.
constexpr const char* kUsage =
    R"(usage: agency [--listen HOST:PORT] [--script FILE] [--json] [--no-color]

  --listen HOST:PORT  where to serve agency.AgentControl (default 127.0.0.1:9191)
  --script FILE       run the commands in FILE, then quit (default: read them at a prompt)
  --json              print one JSON object per line
  --no-color          plain text even on a terminal

Exit status: 0 when every command ran, 1 when one failed (a script, or commands piped to
standard input, stop at the first), 2 on bad usage.
)";

struct Flags {
  std::string listen = "127.0.0.1:9191";
  std::string script;
  bool json = false;
  bool color = true;
};

// The variable lookup passed to ExpandVariables; an unset variable yields nothing rather than an
// empty string.
std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// One line through expansion, parsing and the session; false when the line failed.
bool RunLine(agency_tool::Session& session, agency_tool::Printer& printer, const std::string& line,
             const std::string& base_dir, bool& quit) {
  // Each stage's error is printed and makes the line count as failed; later stages do not run.
  auto expanded = agency_tool::ExpandVariables(line, Env);
  if (!expanded) {
    printer.Error(expanded.error().Message());
    return false;
  }
  auto step = agency_tool::ParseLine(*expanded);
  if (!step) {
    printer.Error(step.error().Message());
    return false;
  }
  // An empty step is a line with nothing to run, and it counts as success.
  if (!*step) return true;
  auto more = session.Run(**step, base_dir);
  if (!more) {
    printer.Error(more.error().Message());
    return false;
  }
  // The session returns false when the command asks to stop; that sets `quit`.
  quit = !*more;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the value. It fails when the flag is the last argument, which
    // ends the program with status 2.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--listen") {
      ok = value(flags.listen);
    } else if (arg.starts_with("--listen=")) {
      flags.listen = arg.substr(9);
    } else if (arg == "--script") {
      ok = value(flags.script);
    } else if (arg.starts_with("--script=")) {
      flags.script = arg.substr(9);
    } else if (arg == "--json") {
      flags.json = true;
    } else if (arg == "--no-color") {
      flags.color = false;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "agency: bad argument \"%s\"\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // Colour is used only for text output to a terminal, and only when NO_COLOR is unset.
  bool color = flags.color && !flags.json && ::isatty(STDOUT_FILENO) == 1 &&
               std::getenv("NO_COLOR") == nullptr;
  agency_tool::Printer printer(stdout, flags.json, color);

  std::ifstream script_file;
  std::string base_dir;
  if (!flags.script.empty()) {
    script_file.open(flags.script);
    if (!script_file) {
      std::fprintf(stderr, "agency: cannot read %s\n", flags.script.c_str());
      return 2;
    }
    // Relative paths in a script resolve from the script's own folder. At the prompt they resolve
    // from the current directory.
    base_dir = std::filesystem::absolute(flags.script).parent_path().string();
  }

  auto session = agency_tool::Session::Start({.address = flags.listen}, printer);
  if (!session) {
    std::fprintf(stderr, "agency: cannot listen on %s: %s\n", flags.listen.c_str(),
                 session.error().Message().c_str());
    // Failing to listen gives status 1, not the usage status 2.
    return 1;
  }
  printer.Note("Agency listening on " + (*session)->Address());

  bool quit = false;
  if (script_file.is_open()) {
    std::string line;
    while (!quit && std::getline(script_file, line)) {
      // A script stops at its first failing line. Reaching end of file or a quit command gives 0.
      if (!RunLine(**session, printer, line, base_dir, quit)) return 1;
    }
    return 0;
  }
  bool prompt = ::isatty(STDIN_FILENO) == 1;
  if (prompt) printer.Note("type help for the commands");
  bool all_ok = true;
  std::string line;
  while (!quit) {
    if (prompt) {
      std::fputs("agency> ", stdout);
      std::fflush(stdout);
    }
    if (!std::getline(std::cin, line)) break;
    bool ok = RunLine(**session, printer, line, std::filesystem::current_path().string(), quit);
    // Piped commands are a script too: later ones usually depend on the failed one.
    if (!ok && !prompt) return 1;
    // At a terminal prompt a failure does not stop the loop, but the final status is still 1.
    all_ok = ok && all_ok;
  }
  return all_ok ? 0 : 1;
}
