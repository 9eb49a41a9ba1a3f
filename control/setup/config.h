#pragma once

#include <string>

namespace setup {

// The validated settings. A plain value: copied, never shared.
struct Config {
  std::string Token;
  std::string Id;
  std::string Name;
  std::string Arch;
  std::string Os;
  std::string Mac;
  std::string Agency;
  std::string BinFolder;
  bool Debug = false;
};

}  // namespace setup
