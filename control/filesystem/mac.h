#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/utils/error.h"

namespace filesystem {

// One network interface as the kernel describes its link.
struct Link {
  int index = 0;               // interface index: the order the system lists interfaces in
  unsigned short hw_type = 0;  // ARPHRD_* link type
  std::vector<std::uint8_t> hw_addr;
};

// The hardware addresses of the host's interfaces (down, loopback and virtual ones included) in
// interface-index order, as "aa:bb:cc:dd:ee:ff". Interfaces without an address are skipped; an
// all-zero address (the loopback's) counts as none. Fails with the system's error or
// "no mac address found".
[[nodiscard]] utils::Result<std::vector<std::string>> MacAddr();

// The address texts of `links`, by the rules of MacAddr (exposed for tests).
[[nodiscard]] utils::Result<std::vector<std::string>> MacTexts(std::vector<Link> links);

}  // namespace filesystem
