#pragma once

#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "control/utils/error.h"

namespace setup {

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

// Builds and validates the metadata from the install options (which may be null).
[[nodiscard]] utils::Result<AgentMetadata> ExtractMetadata(const google::protobuf::Struct* options);

}  // namespace setup
