#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/utils/error.h"

namespace setup {

// Returned by FlagSet::Parse for --help and -h.
inline const utils::Error ErrHelp{"flag: help requested"};

struct Flag {
  enum class Type { Text, Truth };

  std::string name;
  Type type = Type::Text;
  std::string usage;
  std::string default_value;  // "false" for truth flags
  std::string value;          // the default until the flag is given
  bool changed = false;       // given on the command line
};

// Long flags only ("--name value", "--name=value"; a truth flag alone means true and takes a value
// only when joined with "="). Arguments that are not flags are kept aside and otherwise ignored.
// Not thread-safe: filled and parsed once during start-up.
class FlagSet {
 public:
  explicit FlagSet(std::string program = "") : program_(std::move(program)) {}

  void String(std::string name, std::string default_value, std::string usage);
  void Bool(std::string name, bool default_value, std::string usage);

  // Parses the arguments after the program name. Stops at the first failure (an undefined flag,
  // a long name written with one dash, a text flag without value, a truth flag joined with a
  // value that is no truth value) with its message, or with ErrHelp for --help and -h.
  [[nodiscard]] utils::Result<> Parse(std::span<const std::string> args);

  // The flags in registration order.
  const std::vector<Flag>& Flags() const { return flags_; }
  const Flag* Lookup(std::string_view name) const;
  const std::vector<std::string>& Args() const { return args_; }

  const std::string& Program() const { return program_; }
  void SetProgram(std::string program) { program_ = std::move(program); }

  // "Usage of <program>:" and one line per flag, sorted by name.
  std::string Usage() const;

 private:
  Flag* find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

// Reads the usual truth spellings: 1 t T TRUE true True, 0 f F FALSE false False.
[[nodiscard]] utils::Result<bool> ParseTruth(std::string_view text);

// The process-wide flag set.
FlagSet& CommandLine();

// Registers the controller's eight flags on `flags`.
void BaseArguments(FlagSet& flags);
inline void BaseArguments() { BaseArguments(CommandLine()); }

// Parses `args` (the program name first) into `flags`. On failure or a help request writes what a
// user must see (the message and the usage listing on standard error, the message once more on
// standard output) and returns the exit code 2; otherwise returns 0.
[[nodiscard]] int ParseCommandLine(FlagSet& flags, std::span<const std::string> args);

}  // namespace setup
