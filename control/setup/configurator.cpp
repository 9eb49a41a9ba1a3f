/*
 * Implements the layered settings store and the path-driven loading the controller uses. Loader
 * keeps separate maps for forced values, bound flags, file values and defaults; Get consults them
 * in a fixed priority order, with the environment in between when automatic lookup is on.
 * ReadInConfig searches each configured directory for the config name with each supported
 * extension, parses the first regular file it finds, and replaces the file layer.
 * configurator::LoadConfigFile turns a user path into that directory and name before searching,
 * and ControllerConfig then converts the merged values into a Config. QuoteText produces the
 * escaped text used in the not-found message.
 */
#include "control/setup/configurator.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "control/setup/config_file.h"
#include "control/setup/defaults.h"
#include "control/setup/lexical_path.h"
#include "control/utils/hashing.h"

namespace setup {
namespace {

// Every map key passes through here, which makes lookups case-insensitive for ASCII letters. The
// cast to unsigned char keeps bytes above 0x7F valid arguments to tolower.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Shortest decimal text without exponent, so 1e21 reads 1000000000000000000000.
std::string FloatText(double d) {
  char buf[512];
  // With no precision given, to_chars writes the shortest text that reads back to the same double,
  // in fixed notation. For example, 2.5 gives "2.5" and 1e20 gives "100000000000000000000". The
  // 512-byte buffer holds even the largest double written this way.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

// The text of a scalar value, or nothing for values that have none.
std::optional<std::string> ScalarText(const Value& v) {
  // Booleans, null, arrays and objects all give nullopt here. GetString handles booleans itself,
  // and ControllerConfig reports the others as unconvertible.
  if (v.is_string()) return v.get<std::string>();
  // Unsigned is tested first because an unsigned JSON number also counts as an integer. Reading a
  // value above INT64_MAX as int64 would wrap it.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return FloatText(v.get<double>());
  return std::nullopt;
}

// Lowers the first letter of the system message, so "Permission denied" becomes "permission
// denied" in "open PATH: ..." errors.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A non-empty HOME wins. Otherwise the password entry for the real user is used, and if that
// lookup fails the result is empty, so "$HOME/sub" expands to "/sub".
std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

// ---- Loader

void Loader::BindFlags(const FlagSet& flags) {
  for (const Flag& f : flags.Flags()) {
    // Flags are keyed in lower case like every other layer. Binding a flag again under the same
    // name replaces the earlier entry.
    flags_[Lower(f.name)] = BoundFlag{f.changed, f.type, f.value, f.default_value};
  }
}

void Loader::SetEnvPrefix(std::string_view prefix) { env_prefix_ = std::string(prefix); }

void Loader::SetDefault(std::string_view key, Value value) {
  defaults_[Lower(key)] = std::move(value);
}

void Loader::Set(std::string_view key, Value value) { forced_[Lower(key)] = std::move(value); }

// Priority, highest first: a non-null forced value, a flag the user changed, the environment
// variable, a non-null file value, a non-null default, and finally the flag's default. For
// example, with prefix "ctl" the key "agency" reads CTL_AGENCY. An empty variable counts as unset.
std::optional<Value> Loader::Get(std::string_view key) const {
  const std::string k = Lower(key);
  auto typed = [](const BoundFlag& f, const std::string& text) -> Value {
    // Truth flags give true only for exactly "true"; any other text gives false.
    if (f.type == Flag::Type::Truth) return text == "true";
    return text;
  };
  if (auto it = forced_.find(k); it != forced_.end() && !it->second.is_null()) return it->second;
  const auto flag = flags_.find(k);
  if (flag != flags_.end() && flag->second.changed) return typed(flag->second, flag->second.value);
  if (automatic_env_) {
    const std::string name = Upper(env_prefix_.empty() ? k : env_prefix_ + "_" + k);
    if (const char* env = std::getenv(name.c_str()); env != nullptr && *env != '\0') {
      return Value(env);
    }
  }
  if (auto it = file_.find(k); it != file_.end() && !it->second.is_null()) return it->second;
  if (auto it = defaults_.find(k); it != defaults_.end() && !it->second.is_null()) {
    return it->second;
  }
  if (flag != flags_.end()) return typed(flag->second, flag->second.default_value);
  return std::nullopt;
}

bool Loader::GetBool(std::string_view key) const {
  const auto v = Get(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return ParseTruth(v->get<std::string>()).value_or(false);
  // Floats are tested before the general number case, because reading 0.5 as int64 would truncate
  // it to 0 and give false.
  if (v->is_number_float()) return v->get<double>() != 0;
  if (v->is_number()) return v->get<std::int64_t>() != 0;
  return false;
}

std::string Loader::GetString(std::string_view key) const {
  const auto v = Get(key);
  if (!v) return "";
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return ScalarText(*v).value_or("");
}

// The order here decides which file wins when several in one directory share the config name.
const std::vector<std::string>& Loader::SupportedExts() {
  static const std::vector<std::string> exts = {
      "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};
  return exts;
}

utils::Result<> Loader::ReadInConfig() {
  std::string found;
  std::string found_ext;
  // Directories are tried in order, and within each directory the extensions. The first directory
  // with any regular-file match ends the search. For example, with name "settings" and paths
  // {"/etc/x"} and nothing found, the error reads: Config File "settings" Not Found in "[/etc/x]".
  for (const std::string& dir : config_paths_) {
    for (const std::string& ext : SupportedExts()) {
      const std::string candidate = JoinPath({dir, config_name_ + "." + ext});
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        found = candidate;
        found_ext = ext;
        break;
      }
    }
    if (!found.empty()) break;
  }
  if (found.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < config_paths_.size(); ++i) {
      if (i > 0) list += ' ';
      list += config_paths_[i];
    }
    list += ']';
    return utils::Fail(
        utils::Errorf("Config File {} Not Found in {}", QuoteText(config_name_), QuoteText(list)));
  }

  std::ifstream in(found, std::ios::binary);
  if (!in) return utils::Fail(utils::Errorf("open {}: {}", found, ErrnoText(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return utils::Fail(utils::Errorf("read {}: {}", found, ErrnoText(errno)));

  // The parser is chosen by the extension the search matched, not by anything in the caller's
  // path.
  auto parsed = ParseConfigText(found_ext, text.str());
  if (!parsed) return utils::Fail(utils::Errorf("While parsing config: {}", parsed.error()));
  // A fresh map replaces file_ entirely, so keys from an earlier file disappear. On any error
  // above, file_ and config_file_ keep their old values. Keys that differ only by case collapse
  // into one, and the later one in the file wins.
  std::map<std::string, Value> values;
  for (auto& [k, v] : parsed->items()) values[Lower(k)] = v;
  file_ = std::move(values);
  config_file_ = found;
  return {};
}

// ---- configurator

configurator NewConfigurator() { return configurator(); }

// Expands a leading "$HOME" or "$NAME" only, up to the first slash, and an unset variable becomes
// empty. "$HOMEX/a" goes through the general branch and reads HOMEX. A relative result is prefixed
// with the working directory unless getcwd fails, and is then cleaned.
std::string ExpandConfigDir(std::string_view dir) {
  std::string expanded;
  if (dir == "$HOME" || dir.starts_with("$HOME/")) {
    expanded = HomeDir() + std::string(dir.substr(5));
  } else if (dir.starts_with("$")) {
    const std::size_t slash = dir.find('/');
    const std::string name(dir.substr(1, slash == dir.npos ? dir.npos : slash - 1));
    const char* value = std::getenv(name.c_str());
    expanded = std::string(value ? value : "") +
               std::string(slash == dir.npos ? std::string_view() : dir.substr(slash));
  } else {
    expanded = std::string(dir);
  }
  if (!expanded.starts_with("/")) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) expanded = std::string(cwd) + "/" + expanded;
  }
  return CleanPath(expanded);
}

utils::Result<> configurator::LoadConfigFile(std::string_view path) {
  // The directory keeps its trailing slash, and the extension keeps its dot. In "a.yml.yml", ext
  // is ".yml" and every copy is erased from the base, leaving "a"; "x.yml.bak" keeps "x.yml". The
  // extension is then discarded, because ReadInConfig searches all extensions.
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == path.npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view file = slash == path.npos ? path : path.substr(slash + 1);
  const std::size_t dot = file.rfind('.');
  const std::string_view ext = dot == file.npos ? std::string_view() : file.substr(dot);
  std::string base(file);
  if (!ext.empty()) {
    for (std::size_t at; (at = base.find(ext)) != std::string::npos;) base.erase(at, ext.size());
  }
  // An empty base or directory leaves the loader's earlier name or search paths in place. That is
  // why "dir/" still searches for "config".
  if (!base.empty()) loader.SetConfigName(base);
  if (!dir.empty()) loader.SetConfigPaths({ExpandConfigDir(dir)});
  return loader.ReadInConfig();
}

utils::Result<Config> configurator::ControllerConfig() const {
  Config config;
  const std::pair<const char*, std::string Config::*> texts[] = {
      {"token", &Config::Token},   {"id", &Config::Id},         {"name", &Config::Name},
      {"arch", &Config::Arch},     {"os", &Config::Os},         {"mac", &Config::Mac},
      {"agency", &Config::Agency}, {"bin", &Config::BinFolder},
  };
  // Keys that resolve to no value leave the Config field at its default. A boolean, array, object
  // or null value fails with its type name.
  for (const auto& [key, field] : texts) {
    const auto v = loader.Get(key);
    if (!v) continue;
    auto text = ScalarText(*v);
    if (!text) {
      return utils::Fail(utils::Errorf("'{}' expected type 'string', got unconvertible type '{}'",
                                       key, v->type_name()));
    }
    config.*field = std::move(*text);
  }
  // An empty string leaves Debug unchanged. Other strings must pass ParseTruth, and its error text
  // is placed in the message.
  if (const auto v = loader.Get("debug")) {
    if (v->is_boolean()) {
      config.Debug = v->get<bool>();
    } else if (v->is_string()) {
      const auto text = v->get<std::string>();
      if (!text.empty()) {
        auto truth = ParseTruth(text);
        if (!truth) {
          return utils::Fail(utils::Errorf("cannot parse 'debug' as bool: {}", truth.error()));
        }
        config.Debug = *truth;
      }
    } else if (v->is_number_float()) {
      config.Debug = v->get<double>() != 0;
    } else if (v->is_number()) {
      config.Debug = v->get<std::int64_t>() != 0;
    } else {
      return utils::Fail(utils::Errorf("'debug' expected type 'bool', got unconvertible type '{}'",
                                       v->type_name()));
    }
  }
  // Mac is checked first, so when both are missing the error is ErrMissingMac.
  if (config.Mac.empty()) return utils::Fail(ErrMissingMac);
  if (config.Agency.empty()) return utils::Fail(ErrMissingAgency);
  // Id is derived from Mac, Os and Arch, so two configs with the same three values get the same
  // Id.
  config.Id = utils::HashString({config.Mac, config.Os, config.Arch});
  return config;
}

// ---- quoting

std::string QuoteText(std::string_view text) {
  // Returns the text in double quotes, with Go-style escapes for ASCII controls, DEL, quotes and
  // backslashes. Non-ASCII bytes are decoded as UTF-8 before deciding whether to escape them.
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7f) {
            out += fmt::format("\\x{:02x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; bytes that do not form one are shown as \xHH.
    std::size_t len = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    // The chain above yields 3 for bytes 0xF5 and up, so this line marks them invalid instead.
    if (b >= 0xF5) len = 0;
    std::uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // A sequence cut short by the end of the text is invalid.
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong three-byte forms, UTF-16 surrogates, and four-byte values outside U+10000
    // to U+10FFFF.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      // Only the lead byte is escaped, and scanning resumes at the next byte. So "\xe2\x82" shows
      // as \xe2 followed by \x82.
      out += fmt::format("\\x{:02x}", b);
      ++i;
      continue;
    }
    if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace setup
