#pragma once

#include <google/protobuf/struct.pb.h>

#include <string>
#include <string_view>
#include <vector>

#include "control/utils/error.h"

namespace setup {

// Refused package location: the executable would lie outside the package root.
inline const utils::Error ErrInvalidMetaPath{"path in agent's metadata leaves the package folder"};

// What the Agency says of a package in the install options.
struct AgentMetadata {
  std::string Name;
  std::string Arch;
  std::string Binary;
  std::string Os;
  std::string Type;
  std::string Version;
  std::vector<std::string> PathSegments;

  // The executable's path relative to the package root.
  std::string BinaryPath() const;
  // The executable's folder relative to the package root ("." for a single element).
  std::string BinaryDir() const;
};

// Builds and validates the metadata from the install options (which may be null). Errors:
// ErrMissingMetadata for no options; the JSON mapping's or decoder's own error for a value
// of the wrong kind; ErrMissingMetaField for the first empty required field, tested in the
// order path, version, type, os, arch, binary; ErrInvalidMetaPath for a path that climbs out
// of the package root.
[[nodiscard]] utils::Result<AgentMetadata> ExtractMetadata(const google::protobuf::Struct* options);

// Whether the package runs on this host: the package's Os and then its Arch must equal the
// controller's settings byte for byte; the first mismatch is ErrInvalidOs or ErrInvalidArch.
[[nodiscard]] utils::Result<> CheckCompatibility(const AgentMetadata& metadata, std::string_view os,
                                                 std::string_view arch);

}  // namespace setup
