#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "control/setup/metadata.h"

namespace control {

// One installed package on disk. Immutable after creation, so shared without a lock.
class Binaries {
 public:
  virtual ~Binaries() = default;
  // The executable's folder: the agent's working directory.
  virtual std::string Directory() const = 0;
  virtual std::string Filename() const = 0;
  // The full path of the executable that is launched.
  virtual std::string Filepath() const = 0;
  virtual std::shared_ptr<const setup::AgentMetadata> Metadata() const = 0;
  // The package root, cleaned: where agent configuration files are written.
  virtual std::string RootDir() const = 0;
  virtual std::int64_t SavedAt() const = 0;
  virtual std::string SourceFile() const = 0;
};

[[nodiscard]] std::shared_ptr<Binaries> NewBinary(std::shared_ptr<const setup::AgentMetadata> metadata,
                                                  std::string root_dir, std::string source_file);

// An empty record, used only as a type sample for the package registry.
[[nodiscard]] std::shared_ptr<Binaries> BinariesModel();

}  // namespace control
