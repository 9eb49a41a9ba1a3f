#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/setup/arguments.h"
#include "control/setup/config.h"
#include "control/utils/error.h"

namespace setup {

// A settings value: text from flags and the environment, any JSON-like value from a file.
using Value = nlohmann::ordered_json;

// The settings loader. Reading a key (keys match without regard to case) yields the first value
// found among: a forced value; the bound flag, if it was given on the command line; the
// environment variable PREFIX_KEY (upper case, read at that moment, empty counts as unset); the
// loaded configuration file; the default; the bound flag's own default. A null file value counts
// as absent. Not thread-safe: used on the main thread during start-up only.
class Loader {
 public:
  Loader() = default;

  // Binds every flag of `flags` under its own name (their state is taken as parsed now).
  void BindFlags(const FlagSet& flags);
  void SetEnvPrefix(std::string_view prefix);
  // Switches the environment lookup on.
  void AutomaticEnv() { automatic_env_ = true; }
  void SetDefault(std::string_view key, Value value);
  // Forces `key`: no other source can override it.
  void Set(std::string_view key, Value value);

  [[nodiscard]] std::optional<Value> Get(std::string_view key) const;
  // Reads by the truth spellings; anything else, or nothing, reads as false.
  [[nodiscard]] bool GetBool(std::string_view key) const;
  // A text as it is, a number in decimal, a truth value as true/false; nothing reads as "".
  [[nodiscard]] std::string GetString(std::string_view key) const;

  const std::string& ConfigName() const { return config_name_; }
  void SetConfigName(std::string name) { config_name_ = std::move(name); }
  const std::vector<std::string>& ConfigPaths() const { return config_paths_; }
  void SetConfigPaths(std::vector<std::string> paths) { config_paths_ = std::move(paths); }
  // Finds ConfigName() with each known extension in the search directories, reads and parses it,
  // and replaces the file values. Errors: "Config File %q Not Found in %q", a read error, or
  // "While parsing config: %s".
  [[nodiscard]] utils::Result<> ReadInConfig();
  // The path of the file read last ("" before).
  const std::string& ConfigFileUsed() const { return config_file_; }

  // The extensions searched, in order.
  static const std::vector<std::string>& SupportedExts();

 private:
  struct BoundFlag {
    bool changed;
    Flag::Type type;
    std::string value;
    std::string default_value;
  };

  std::string env_prefix_;
  bool automatic_env_ = false;
  std::string config_name_ = "config";
  std::vector<std::string> config_paths_;
  std::string config_file_;
  std::map<std::string, Value> forced_;
  std::map<std::string, BoundFlag> flags_;
  std::map<std::string, Value> file_;
  std::map<std::string, Value> defaults_;
};

// The wrapper around the process's settings loader.
class configurator {
 public:
  // The loader itself, for binding flags, reading keys, setting defaults and forcing values.
  Loader& Settings() { return loader; }
  const Loader& Settings() const { return loader; }

  // Reads the configuration file named by `path`: its extension only gives the base name, its
  // directory part (with a leading $HOME or $VAR expanded) becomes the only search directory.
  [[nodiscard]] utils::Result<> LoadConfigFile(std::string_view path);

  // The merged settings decoded into a Config with Id = HashString(Mac, Os, Arch). Fails with
  // the decoder's error, ErrMissingMac or ErrMissingAgency.
  [[nodiscard]] utils::Result<Config> ControllerConfig() const;

 private:
  Loader loader;
};

[[nodiscard]] configurator NewConfigurator();

// Go-style double-quoted text: \" \\ and control characters escaped, invalid UTF-8 as \xHH.
[[nodiscard]] std::string QuoteText(std::string_view text);

// Expands a leading "$HOME" (alone or before a separator) to the home directory, or a leading
// "$NAME" up to the first separator to that environment variable, then makes the result absolute
// against the working directory and cleans it.
[[nodiscard]] std::string ExpandConfigDir(std::string_view dir);

}  // namespace setup
