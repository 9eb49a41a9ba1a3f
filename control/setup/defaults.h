#pragma once

#include <chrono>
#include <map>
#include <string>

#include "control/utils/error.h"

namespace setup {

using utils::Error;

// Name of the default package folder, joined to the executable's directory.
inline constexpr const char* DefaultBinDir = "/_zavkagents";
// How long stopping an agent waits for its process to end.
inline constexpr std::chrono::seconds KillTimeout{10};
// Content type of a package -> archive kind.
inline const std::map<std::string, std::string> CompressedTypes = {
    {"application/x-gzip", "x-gzip"},
    {"application/zip", "zip"},
};

// Fixed errors: process-wide values that callers compare against.
inline const Error ErrMissingMac{"missing controller's mac address"};
inline const Error ErrMissingAgency{"missing agency address"};
inline const Error ErrTimedOut{"took too long"};
inline const Error ErrCacheAlreadyInitialized{"cache was already initialized"};
inline const Error ErrInvalidUrl{"invalid url"};
inline const Error ErrDownloadInProgress{"download still in progress"};
inline const Error ErrDecompressionInProgress{"decompression still in progress"};
inline const Error ErrMissingMetadata{"missing agent's metadata"};
inline const Error ErrMissingConfiguration{"missing agent's configuration"};

// Formatted errors: a fresh value each call.
template <class Id>
[[nodiscard]] Error ErrNotFound(const Id& id) {
  return utils::Errorf("id {} was not found", id);
}
[[nodiscard]] inline Error ErrMissingMetaField(std::string_view field) {
  return utils::Errorf("missing {} in agent's metadata", field);
}
// `expected` is the controller's own value, `required` the package's; the message names
// `required` first.
[[nodiscard]] inline Error ErrInvalidOs(std::string_view expected, std::string_view required) {
  return utils::Errorf("the requested OS is {} but the controller is runing on {}", required,
                       expected);
}
[[nodiscard]] inline Error ErrInvalidArch(std::string_view expected, std::string_view required) {
  return utils::Errorf("the requested ARCH is {} but the controller is runing on {}", required,
                       expected);
}

}  // namespace setup
