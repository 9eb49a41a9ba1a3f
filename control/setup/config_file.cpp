/*
 * Turns configuration text into an insertion-ordered JSON object, choosing the parser by the
 * extension given to ParseConfigText. JSON, YAML, TOML and INI go through their libraries and are
 * converted node by node; properties, dotenv and HCL are read by hand here. The number-shape
 * checks serve YAML scalar typing and HCL words, and the trimming, line-splitting and UTF-8
 * helpers serve the hand-written readers. Each parser reports failure as an error Result with a
 * readable message, usually naming the line, instead of throwing.
 */
#include "control/setup/config_file.h"

#include <fmt/format.h>
#include <ini.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace setup {
namespace {

using Value = nlohmann::ordered_json;

// ---- number shapes

std::size_t Digits(std::string_view s, std::size_t pos, int base = 10) {
  // Counts the run of digits of `base` (8, 16, anything else meaning 10) starting at `pos`; e.g.
  // Digits("0x1Fz", 2, 16) is 2.
  std::size_t n = 0;
  while (pos + n < s.size()) {
    const char c = s[pos + n];
    const bool ok = base == 16  ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 8 ? c >= '0' && c <= '7'
                                : c >= '0' && c <= '9';
    if (!ok) break;
    ++n;
  }
  return n;
}

// [-+]? digits
bool IsDecimal(std::string_view s) {
  // An optional sign followed by at least one digit and nothing else: "+12" passes, "+" and
  // "1_000" do not.
  std::size_t pos = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  const std::size_t n = Digits(s, pos);
  return n > 0 && pos + n == s.size();
}

// prefix digits-of-base, e.g. 0x1F
bool IsPrefixed(std::string_view s, std::string_view prefix, int base) {
  if (!s.starts_with(prefix)) return false;
  const std::size_t n = Digits(s, prefix.size(), base);
  return n > 0 && prefix.size() + n == s.size();
}

// [-+]? (digits ('.' digits?)? | '.' digits) ([eE] [-+]? digits)?, with the fraction digits
// required after a dot when `bare_dot` is false.
bool IsFloat(std::string_view s, bool bare_dot) {
  // With bare_dot true, "1.", ".5" and "1.5e3" pass and "." fails; with bare_dot false the dot
  // needs digits on both sides, so "1." and ".5" fail too.
  std::size_t pos = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  const std::size_t whole = Digits(s, pos);
  pos += whole;
  bool any = whole > 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t frac = Digits(s, pos);
    if (frac == 0 && (!bare_dot || whole == 0)) return false;
    if (whole == 0 && !bare_dot) return false;
    pos += frac;
    any = any || frac > 0;
  }
  if (!any) return false;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) ++pos;
    const std::size_t exp = Digits(s, pos);
    if (exp == 0) return false;
    pos += exp;
  }
  return pos == s.size();
}

// ---- JSON

utils::Result<Value> ParseJson(std::string_view text) {
  try {
    Value v = Value::parse(text);
    // The text "null" yields an empty object, as an empty YAML document does.
    if (v.is_null()) return Value::object();
    if (!v.is_object()) return utils::Fail(utils::Error("the top-level value is not an object"));
    return v;
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // The library prefixes its messages with an internal id: "[json.exception.parse_error.101] ".
    if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return utils::Fail(utils::Error(std::string(what)));
  }
}

// ---- YAML

// Plain scalars are typed by the YAML 1.2 core schema; quoted ones stay texts.
Value ResolvePlainScalar(const std::string& s) {
  // Empty, tilde and the three null spellings become null; booleans accept only the three listed
  // casings each, so "yes" stays text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Reads the digits as unsigned and picks the JSON integer type: up to INT64_MAX gives int64,
  // larger positive values stay uint64, and a negative one may reach INT64_MAX + 1 in magnitude; a
  // partial parse or overflow gives nullopt.
  auto integer = [&](std::string_view digits, int base, bool negative) -> std::optional<Value> {
    std::uint64_t u = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!negative) {
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
      return Value(u);
    }
    if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      // The subtraction wraps in unsigned arithmetic and the cast brings it back as the negative
      // value, so "-9223372036854775808" still fits int64.
      return Value(static_cast<std::int64_t>(0 - u));
    }
    return std::nullopt;
  };
  if (IsDecimal(s)) {
    std::string_view digits = s;
    const bool negative = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    if (auto v = integer(digits, 10, negative)) return *v;
    // A decimal too large for 64 bits, e.g. "99999999999999999999", becomes a double rather than
    // text.
    return std::strtod(s.c_str(), nullptr);
  }
  if (IsPrefixed(s, "0o", 8)) {
    if (auto v = integer(std::string_view(s).substr(2), 8, false)) return *v;
    // Octal or hex beyond 64 bits stays text, unlike an oversized decimal.
    return s;
  }
  if (IsPrefixed(s, "0x", 16)) {
    if (auto v = integer(std::string_view(s).substr(2), 16, false)) return *v;
    return s;
  }
  // Runs after the integer checks, so "12" is an integer while "12." and "1e3" are doubles.
  if (IsFloat(s, /*bare_dot=*/true)) return std::strtod(s.c_str(), nullptr);
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (s == inf || s == "+" + std::string(inf)) return HUGE_VAL;
    if (s == "-" + std::string(inf)) return -HUGE_VAL;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  return s;
}

Value FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // The non-specific "!" tag and an explicit str tag keep the scalar as text; every other
      // scalar, whatever its tag, goes through plain-scalar typing.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
      return ResolvePlainScalar(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      Value arr = Value::array();
      for (const auto& item : node) arr.push_back(FromYaml(item));
      return arr;
    }
    case YAML::NodeType::Map: {
      Value obj = Value::object();
      for (const auto& kv : node) {
        // Keys that are not scalars, such as a sequence used as a key, are stored under their
        // dumped YAML text; a repeated key overwrites the earlier value.
        const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        obj[key] = FromYaml(kv.second);
      }
      return obj;
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      break;
  }
  return nullptr;
}

utils::Result<Value> ParseYaml(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // An empty document, or one holding only null, yields an empty object.
    if (root.IsNull()) return Value::object();
    if (!root.IsMap()) return utils::Fail(utils::Error("the top-level value is not a mapping"));
    return FromYaml(root);
  } catch (const YAML::Exception& e) {
    return utils::Fail(utils::Error(e.what()));
  }
}

// ---- TOML

Value FromToml(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    Value obj = Value::object();
    for (const auto& [k, v] : *t) obj[std::string(k.str())] = FromToml(v);
    return obj;
  }
  if (const auto* a = node.as_array()) {
    Value arr = Value::array();
    for (const auto& v : *a) arr.push_back(FromToml(v));
    return arr;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  // Dates and times keep their TOML text.
  std::ostringstream out;
  node.visit([&](const auto& n) { out << n; });
  return out.str();
}

utils::Result<Value> ParseToml(std::string_view text) {
  try {
    const toml::table table = toml::parse(text);
    return FromToml(table);
  } catch (const toml::parse_error& e) {
    // The message carries the parser's description with the line and column where the error
    // starts.
    return utils::Fail(utils::Errorf("{} (line {}, column {})", e.description(),
                                     e.source().begin.line, e.source().begin.column));
  }
}

// ---- INI

struct IniState {
  // Accumulates the parsed object and remembers the last section and name reported, so a report
  // repeated right after can be joined as a continuation.
  Value obj = Value::object();
  std::string last_section;
  std::string last_name;
  bool has_last = false;
};

int IniHandler(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<IniState*>(user);
  // An empty section name puts keys at the top level; a named section is created on first use, and
  // a top-level value of that name that is not an object gets replaced by one.
  Value& table = *section == '\0' ? state->obj : state->obj[section];
  if (!table.is_object()) table = Value::object();
  // The parser reports each continuation line of a multi-line value under the same name again.
  if (state->has_last && state->last_section == section && state->last_name == name &&
      table.contains(name) && table[name].is_string()) {
    // Joined only when the same section and name are reported back to back, with a line break
    // between the parts; the same key later in the file replaces the value instead.
    table[name] = table[name].get<std::string>() + "\n" + value;
  } else {
    table[name] = value;
  }
  state->last_section = section;
  state->last_name = name;
  state->has_last = true;
  return 1;
}

utils::Result<Value> ParseIni(std::string_view text) {
  // The parser reads lines into a fixed buffer and would split longer ones silently.
  constexpr std::size_t kMaxLine = INI_MAX_LINE - 2;
  std::size_t line_no = 0;
  // Checks every line, including a last one without line break, before parsing; with `pos <= size`
  // text ending in a line break counts one more empty line, which is always short.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == text.npos) end = text.size();
    ++line_no;
    if (end - pos > kMaxLine) {
      return utils::Fail(utils::Errorf("line {} is longer than {} characters", line_no, kMaxLine));
    }
    pos = end + 1;
  }
  IniState state;
  const std::string copy(text);
  const int rc = ini_parse_string(copy.c_str(), IniHandler, &state);
  // A positive code is the number of the first line with a syntax error; a negative one is a
  // failure not tied to any line.
  if (rc > 0) return utils::Fail(utils::Errorf("syntax error on line {}", rc));
  if (rc < 0) return utils::Fail(utils::Error("cannot parse the file"));
  return std::move(state.obj);
}

// ---- properties

std::string_view TrimLeft(std::string_view s) {
  // Only space, tab and form feed count as blanks here; Trim strips any isspace character on the
  // right, including a trailing carriage return.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at each line break and drops one trailing carriage return per line; a final line break
// adds no empty line, and empty text gives no lines.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == text.npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// Encodes a code point in one to four bytes by its range, e.g. 0xE9 becomes C3 A9 and 0x20AC
// becomes E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Java-style escapes: \t \n \r \f, \uXXXX, and a backslash before any other character keeps that
// character.
utils::Result<std::string> UnescapeProperty(std::string_view s, std::size_t line_no) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text is kept as a plain character.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        const char* first = s.data() + i + 1;
        const char* last = first + std::min<std::size_t>(4, s.size() - i - 1);
        auto [end, ec] = std::from_chars(first, last, cp, 16);
        if (ec != std::errc() || end != first + 4) {
          return utils::Fail(utils::Errorf("invalid unicode escape on line {}", line_no));
        }
        AppendUtf8(out, cp);
        i += 4;
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

utils::Result<Value> ParseProperties(std::string_view text) {
  Value obj = Value::object();
  const auto lines = SplitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t line_no = i + 1;
    std::string_view first = TrimLeft(lines[i]);
    // Blank lines and lines starting with '#' or '!' after leading blanks are skipped.
    if (first.empty() || first.front() == '#' || first.front() == '!') continue;
    // A line ending in an odd number of backslashes continues on the next one, whose leading
    // blanks are dropped.
    std::string logical;
    std::string_view part = first;
    for (;;) {
      // Counts trailing backslashes: "a=1\" followed by "  2" reads as "a=12", while "a=1\\" ends
      // in an escaped backslash and does not continue; an odd count on the last line keeps its
      // backslash.
      std::size_t slashes = 0;
      while (slashes < part.size() && part[part.size() - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 1 && i + 1 < lines.size()) {
        logical += part.substr(0, part.size() - 1);
        part = TrimLeft(lines[++i]);
        continue;
      }
      logical += part;
      break;
    }
    std::size_t k = 0;
    while (k < logical.size()) {
      const char c = logical[k];
      if (c == '\\') {
        k += 2;
        continue;
      }
      if (c == '=' || c == ':' || c == ' ' || c == '\t' || c == '\f') break;
      ++k;
    }
    k = std::min(k, logical.size());
    std::string_view rest = std::string_view(logical).substr(k);
    // Blanks, then at most one '=' or ':', then blanks separate key and value, so "k v", "k=v" and
    // "k : v" all give "v"; trailing blanks stay in the value.
    rest = TrimLeft(rest);
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':'))
      rest = TrimLeft(rest.substr(1));
    auto key = UnescapeProperty(std::string_view(logical).substr(0, k), line_no);
    if (!key) return utils::Fail(key.error());
    auto value = UnescapeProperty(rest, line_no);
    if (!value) return utils::Fail(value.error());
    obj[*key] = *value;
  }
  return obj;
}

// ---- dotenv

bool IsEnvName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

utils::Result<Value> ParseDotenv(std::string_view text) {
  Value obj = Value::object();
  const auto lines = SplitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t line_no = i + 1;
    std::string_view line = Trim(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    // An "export " prefix is dropped, so shell-style assignments parse too.
    if (line.starts_with("export ")) line = TrimLeft(line.substr(7));
    const std::size_t eq = line.find('=');
    if (eq == line.npos) {
      return utils::Fail(utils::Errorf("line {}: expected NAME=value", line_no));
    }
    const std::string_view name = Trim(line.substr(0, eq));
    if (!IsEnvName(name)) {
      return utils::Fail(utils::Errorf("line {}: invalid variable name \"{}\"", line_no, name));
    }
    std::string_view raw = TrimLeft(line.substr(eq + 1));
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char quote = raw.front();
      // A quoted value may span lines up to its closing quote.
      std::string body(raw.substr(1));
      std::size_t close;
      for (;;) {
        close = std::string::npos;
        // Inside double quotes a backslash skips the next character, so an escaped quote does not
        // close the value; single quotes have no escapes.
        for (std::size_t p = 0; p < body.size(); ++p) {
          if (quote == '"' && body[p] == '\\') {
            ++p;
            continue;
          }
          if (body[p] == quote) {
            close = p;
            break;
          }
        }
        // Without a closing quote the next raw line is appended after a line break and the search
        // starts over; errors still name the line where the value began.
        if (close != std::string::npos || i + 1 >= lines.size()) break;
        body += '\n';
        body += lines[++i];
      }
      if (close == std::string::npos) {
        return utils::Fail(utils::Errorf("line {}: unterminated quoted value", line_no));
      }
      // After the closing quote only blanks or a '#' comment may follow.
      const std::string_view after = Trim(std::string_view(body).substr(close + 1));
      if (!after.empty() && after.front() != '#') {
        return utils::Fail(
            utils::Errorf("line {}: unexpected text after the quoted value", line_no));
      }
      body.resize(close);
      if (quote == '\'') {
        value = body;
      } else {
        for (std::size_t p = 0; p < body.size(); ++p) {
          if (body[p] != '\\' || p + 1 == body.size()) {
            value += body[p];
            continue;
          }
          const char c = body[++p];
          // Escaped n, r and t become control characters; any other escaped character stands for
          // itself, e.g. an escaped quote gives a quote.
          value += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        }
      }
    } else {
      // An unquoted value ends at a comment that follows a blank.
      std::size_t hash = raw.find(" #");
      if (hash == raw.npos) hash = raw.find("\t#");
      // So a '#' ends the value only after a space or tab: "a=b#c" keeps "b#c".
      value = std::string(Trim(raw.substr(0, hash)));
    }
    obj[std::string(name)] = value;
  }
  return obj;
}

// ---- HCL (attribute files: attributes, blocks, lists, objects, heredocs)

class HclParser {
 public:
  // Holds a view of the text, which must outlive the parser; pos_ is the single cursor every
  // method advances.
  explicit HclParser(std::string_view text) : s_(text) {}

  utils::Result<Value> Parse() {
    Value obj = Value::object();
    if (auto r = body(obj, /*closing=*/'\0'); !r) return utils::Fail(r.error());
    return obj;
  }

 private:
  utils::Error fail(std::string_view what) const {
    std::size_t line = 1, col = 1;
    for (std::size_t p = 0; p < pos_ && p < s_.size(); ++p) {
      if (s_[p] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return utils::Errorf("line {}, column {}: {}", line, col, what);
  }

  // Skips blanks and comments; line breaks too unless `stop_at_newline`.
  utils::Result<> skip(bool stop_at_newline = false) {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n' && stop_at_newline) return {};
      // Line comments ('#' or '//') stop before their line break, so with stop_at_newline the
      // caller still sees the line's end; a block comment may span lines but must be closed.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        const std::size_t end = s_.find("*/", pos_ + 2);
        if (end == s_.npos) return utils::Fail(fail("unterminated comment"));
        pos_ = end + 2;
      } else {
        return {};
      }
    }
    return {};
  }

  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }

  static bool identChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  }

  utils::Result<std::string> key() {
    if (peek() == '"') return quoted();
    const std::size_t start = pos_;
    while (pos_ < s_.size() && identChar(s_[pos_])) ++pos_;
    if (pos_ == start) return utils::Fail(fail("expected a name"));
    return std::string(s_.substr(start, pos_ - start));
  }

  utils::Result<std::string> quoted() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return out;
      // A raw line break or the end of text inside quotes fails as an unterminated string; escapes
      // other than n, t, r, quote, backslash and four-digit u fail as invalid.
      if (c == '\n') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          const char* first = s_.data() + pos_;
          auto [end, ec] =
              std::from_chars(first, first + std::min<std::size_t>(4, s_.size() - pos_), cp, 16);
          if (ec != std::errc() || end != first + 4) return utils::Fail(fail("invalid escape"));
          AppendUtf8(out, cp);
          pos_ += 4;
          break;
        }
        default:
          return utils::Fail(fail("invalid escape"));
      }
    }
    return utils::Fail(fail("unterminated string"));
  }

  utils::Result<std::string> heredoc() {
    pos_ += 2;  // <<
    // The "<<-" form is the indented one: the closing line is matched after trimming and each
    // content line loses its leading blanks.
    const bool indented = peek() == '-';
    if (indented) ++pos_;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && identChar(s_[pos_])) ++pos_;
    const std::string marker(s_.substr(start, pos_ - start));
    if (marker.empty() || peek() != '\n') return utils::Fail(fail("invalid heredoc"));
    ++pos_;
    std::vector<std::string_view> lines;
    while (pos_ < s_.size()) {
      std::size_t end = s_.find('\n', pos_);
      if (end == s_.npos) end = s_.size();
      const std::string_view line = s_.substr(pos_, end - pos_);
      pos_ = end;
      // Collects lines until one equals the marker; e.g. "<<EOT\nhi\nEOT" gives "hi\n", each kept
      // line ending with a line break, and pos_ is left at the end of the marker line.
      if ((indented ? Trim(line) : line) == marker) {
        std::string out;
        for (auto l : lines) {
          out += indented ? TrimLeft(l) : l;
          out += '\n';
        }
        return out;
      }
      lines.push_back(line);
      if (pos_ < s_.size()) ++pos_;
    }
    return utils::Fail(fail("unterminated heredoc"));
  }

  utils::Result<Value> value() {
    if (auto r = skip(); !r) return utils::Fail(r.error());
    const char c = peek();
    if (c == '"') {
      auto q = quoted();
      if (!q) return utils::Fail(q.error());
      return Value(*q);
    }
    if (c == '<' && peek(1) == '<') {
      auto h = heredoc();
      if (!h) return utils::Fail(h.error());
      return Value(*h);
    }
    if (c == '[') {
      // Items may span lines, and a comma after the last item is allowed: "[1, 2,]" gives [1,2].
      ++pos_;
      Value arr = Value::array();
      for (;;) {
        if (auto r = skip(); !r) return utils::Fail(r.error());
        if (peek() == ']') {
          ++pos_;
          return arr;
        }
        auto v = value();
        if (!v) return v;
        arr.push_back(std::move(*v));
        if (auto r = skip(); !r) return utils::Fail(r.error());
        if (peek() == ',') {
          ++pos_;
        } else if (peek() != ']') {
          return utils::Fail(fail("expected \",\" or \"]\""));
        }
      }
    }
    if (c == '{') {
      ++pos_;
      Value obj = Value::object();
      if (auto r = body(obj, '}'); !r) return utils::Fail(r.error());
      return obj;
    }
    // Anything else is read as a bare word; '+' is included for exponents such as 1e+5.
    const std::size_t start = pos_;
    while (pos_ < s_.size() && (identChar(s_[pos_]) || s_[pos_] == '+')) ++pos_;
    const std::string word(s_.substr(start, pos_ - start));
    if (word == "true") return true;
    if (word == "false") return false;
    std::int64_t n = 0;
    // Decimal and 0x words become int64; from_chars rejects a leading '+', so it is skipped. A
    // decimal too large for int64 falls through to the float check and becomes a double.
    if (IsDecimal(word) || IsPrefixed(word, "0x", 16)) {
      const bool hex = word.starts_with("0x");
      const char* first = word.data() + (hex ? 2 : word.front() == '+' ? 1 : 0);
      auto [end, ec] = std::from_chars(first, word.data() + word.size(), n, hex ? 16 : 10);
      if (ec == std::errc() && end == word.data() + word.size()) return n;
    }
    if (IsFloat(word, /*bare_dot=*/false)) return std::strtod(word.c_str(), nullptr);
    // Resetting the cursor makes the error point at the start of the word, e.g. at null or an
    // identifier.
    pos_ = start;
    return utils::Fail(fail("expected a value"));
  }

  static void put(Value& obj, const std::string& name, Value v, bool block) {
    // Repeated blocks of one name gather in a list, as a block stands for one item of it.
    if (block) {
      // An attribute of the same name that is not a list is replaced by a new list.
      if (!obj.contains(name) || !obj[name].is_array()) obj[name] = Value::array();
      obj[name].push_back(std::move(v));
    } else {
      obj[name] = std::move(v);
    }
  }

  // Attributes and blocks up to `closing` ('\0' for the end of the text).
  utils::Result<> body(Value& obj, char closing) {
    for (;;) {
      if (auto r = skip(); !r) return r;
      if (pos_ >= s_.size()) {
        if (closing == '\0') return {};
        return utils::Fail(fail("unexpected end of file"));
      }
      if (closing != '\0' && peek() == closing) {
        ++pos_;
        return {};
      }
      auto name = key();
      if (!name) return utils::Fail(name.error());
      // The '=' or ':', or the block labels, must follow the name on the same line.
      if (auto r = skip(true); !r) return r;
      if (peek() == '=' || peek() == ':') {
        ++pos_;
        auto v = value();
        if (!v) return utils::Fail(v.error());
        put(obj, *name, std::move(*v), false);
      } else {
        // A block: name, optional labels, then a body in braces.
        std::vector<std::string> labels;
        while (peek() == '"' || identChar(peek())) {
          auto label = key();
          if (!label) return utils::Fail(label.error());
          labels.push_back(*label);
          if (auto r = skip(true); !r) return r;
        }
        if (peek() != '{') return utils::Fail(fail("expected \"=\" or a block"));
        ++pos_;
        Value inner = Value::object();
        if (auto r = body(inner, '}'); !r) return r;
        // Labels nest outermost first, each level a single-item list: service "web" { x = 1 }
        // yields {"service":[{"web":[{"x":1}]}]}.
        for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
          Value wrapped = Value::object();
          wrapped[*it] = Value::array({std::move(inner)});
          inner = std::move(wrapped);
        }
        put(obj, *name, std::move(inner), true);
      }
      if (auto r = skip(true); !r) return r;
      // After an item only a comma, a line break, the end of text or the closing brace may follow
      // on the same line; a trailing comment is skipped first.
      if (peek() == ',')
        ++pos_;
      else if (peek() != '\n' && peek() != '\0' && peek() != closing) {
        return utils::Fail(fail("expected a line break after the value"));
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// Extensions match exactly, without a dot and case-sensitively, so "YAML" or ".json" is reported
// as unsupported.
utils::Result<nlohmann::ordered_json> ParseConfigText(std::string_view ext, std::string_view text) {
  if (ext == "json") return ParseJson(text);
  if (ext == "toml") return ParseToml(text);
  if (ext == "yaml" || ext == "yml") return ParseYaml(text);
  if (ext == "properties" || ext == "props" || ext == "prop") return ParseProperties(text);
  if (ext == "hcl") return HclParser(text).Parse();
  if (ext == "dotenv" || ext == "env") return ParseDotenv(text);
  if (ext == "ini") return ParseIni(text);
  return utils::Fail(utils::Errorf("unsupported config type \"{}\"", ext));
}

}  // namespace setup
