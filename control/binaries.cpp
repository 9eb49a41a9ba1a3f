/*
 * Wraps package metadata, a root directory, a source file name and a save time into an immutable
 * Binaries record. NewBinary stamps the record with the current Unix time in seconds, while
 * BinariesModel builds a blank sample with no metadata and a zero time. Paths are composed by
 * joining the root with the metadata's binary directory or binary path, so building a record never
 * touches the file system.
 */
#include "control/binaries.h"

#include <chrono>
#include <utility>

#include "control/setup/lexical_path.h"

namespace control {

namespace {

class binaries final : public Binaries {
 public:
  // A null metadata pointer is replaced by the shared empty metadata, so no accessor ever
  // dereferences null.
  binaries(std::shared_ptr<const setup::AgentMetadata> metadata, std::string root_directory,
           std::string source_file, std::int64_t saved_at)
      : metadata_(metadata ? std::move(metadata) : Empty()),
        rootDirectory_(std::move(root_directory)),
        sourceFile_(std::move(source_file)),
        savedAt_(saved_at) {}

  std::string Directory() const override {
    return setup::JoinPath({rootDirectory_, metadata_->BinaryDir()});
  }
  // The name comes straight from the metadata and takes no part in Filepath, which is built from
  // BinaryPath instead.
  std::string Filename() const override { return metadata_->Binary; }
  std::string Filepath() const override {
    return setup::JoinPath({rootDirectory_, metadata_->BinaryPath()});
  }
  std::shared_ptr<const setup::AgentMetadata> Metadata() const override { return metadata_; }
  std::string RootDir() const override { return setup::CleanPath(rootDirectory_); }
  std::int64_t SavedAt() const override { return savedAt_; }
  std::string SourceFile() const override { return sourceFile_; }

 private:
  // A record without metadata (the registry's sample) still answers every accessor.
  static std::shared_ptr<const setup::AgentMetadata> Empty() {
    static const auto empty = std::make_shared<const setup::AgentMetadata>();
    return empty;
  }

  const std::shared_ptr<const setup::AgentMetadata> metadata_;
  const std::string rootDirectory_;
  const std::string sourceFile_;
  const std::int64_t savedAt_;
};

}  // namespace

std::shared_ptr<Binaries> NewBinary(std::shared_ptr<const setup::AgentMetadata> metadata,
                                    std::string root_dir, std::string source_file) {
  // Whole seconds since the Unix epoch, truncated toward zero.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::make_shared<binaries>(std::move(metadata), std::move(root_dir),
                                    std::move(source_file), now.count());
}

std::shared_ptr<Binaries> BinariesModel() {
  return std::make_shared<binaries>(nullptr, std::string(), std::string(), 0);
}

}  // namespace control
