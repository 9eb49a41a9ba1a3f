#include "control/setup/metadata.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "control/setup/defaults.h"
#include "control/setup/lexical_path.h"

namespace setup {

namespace {

using Json = nlohmann::ordered_json;

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The member that sets the field with this JSON key: an exact match wins, otherwise the last
// member matching without regard to case (as a decoder walking the members in order would
// leave it); a null sets nothing. Every matching member must be of the field's kind, even
// one that loses.
template <class Field>
utils::Result<std::optional<Field>> Decode(const Json& object, std::string_view key) {
  const Json* chosen = nullptr;
  bool exact = false;
  for (const auto& [name, value] : object.items()) {
    if (!EqualFold(name, key) || value.is_null()) continue;
    try {
      (void)value.template get<Field>();
    } catch (const Json::exception& e) {
      return utils::Fail(utils::Error(e.what()));
    }
    if (exact) continue;
    exact = name == key;
    chosen = &value;
  }
  if (chosen == nullptr) return std::nullopt;
  return chosen->template get<Field>();
}

}  // namespace

std::string AgentMetadata::BinaryPath() const { return JoinPath(PathSegments); }

std::string AgentMetadata::BinaryDir() const { return DirPath(BinaryPath()); }

utils::Result<AgentMetadata> ExtractMetadata(const google::protobuf::Struct* options) {
  if (options == nullptr || options->fields().empty()) return utils::Fail(ErrMissingMetadata);

  std::string text;
  if (auto status = google::protobuf::util::MessageToJsonString(*options, &text); !status.ok()) {
    return utils::Fail(utils::Error(std::string(status.message())));
  }
  Json object;
  try {
    object = Json::parse(text);
  } catch (const Json::exception& e) {
    return utils::Fail(utils::Error(e.what()));
  }

  AgentMetadata metadata;
  struct TextField {
    std::string_view key;
    std::string AgentMetadata::*field;
  };
  static constexpr TextField kTextFields[] = {
      {"agent", &AgentMetadata::Name},    {"arch", &AgentMetadata::Arch},
      {"binary", &AgentMetadata::Binary}, {"os", &AgentMetadata::Os},
      {"type", &AgentMetadata::Type},     {"version", &AgentMetadata::Version},
  };
  for (const auto& [key, field] : kTextFields) {
    auto value = Decode<std::string>(object, key);
    if (!value) return utils::Fail(value.error());
    if (*value) metadata.*field = std::move(**value);
  }
  auto path = Decode<std::vector<std::string>>(object, "path");
  if (!path) return utils::Fail(path.error());
  if (*path) metadata.PathSegments = std::move(**path);

  if (metadata.PathSegments.empty()) return utils::Fail(ErrMissingMetaField("path"));
  const std::pair<std::string_view, const std::string*> required[] = {
      {"version", &metadata.Version}, {"type", &metadata.Type},     {"os", &metadata.Os},
      {"arch", &metadata.Arch},       {"binary", &metadata.Binary},
  };
  for (const auto& [key, value] : required) {
    if (value->empty()) return utils::Fail(ErrMissingMetaField(key));
  }

  // The executable is launched from this path: the Agency's input must not reach outside the
  // package root.
  const std::string binary_path = metadata.BinaryPath();
  if (binary_path == ".." || binary_path.starts_with("../")) {
    return utils::Fail(ErrInvalidMetaPath);
  }
  return metadata;
}

utils::Result<> CheckCompatibility(const AgentMetadata& metadata, std::string_view os,
                                   std::string_view arch) {
  if (metadata.Os != os) return utils::Fail(ErrInvalidOs(os, metadata.Os));
  if (metadata.Arch != arch) return utils::Fail(ErrInvalidArch(arch, metadata.Arch));
  return {};
}

}  // namespace setup
