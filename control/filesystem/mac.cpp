/*
 * Lists the host's hardware addresses as colon-separated hex text. MacAddr turns the AF_PACKET
 * entries of getifaddrs into Link records and hands them to MacTexts. MacTexts sorts them by
 * interface index, drops tunnel endpoints and empty or all-zero addresses, and formats the rest.
 * Keeping the rules in MacTexts lets tests feed it Link lists directly.
 */
#include "control/filesystem/mac.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace filesystem {
namespace {

// IP tunnels report their endpoint's IP address as the link address: not a hardware address.
bool IsTunnelAddress(const Link& link) {
  // Only 4- and 16-byte addresses can be judged as tunnel endpoints. Any other length is kept
  // whatever the link type.
  switch (link.hw_addr.size()) {
    case 4:
      return link.hw_type == ARPHRD_TUNNEL || link.hw_type == ARPHRD_IPGRE ||
             link.hw_type == ARPHRD_SIT;
    case 16:
      return link.hw_type == ARPHRD_TUNNEL6 || link.hw_type == ARPHRD_IP6GRE;
    default:
      return false;
  }
}

}  // namespace

utils::Result<std::vector<std::string>> MacTexts(std::vector<Link> links) {
  // The sort is stable, so links that share an index keep their input order.
  std::ranges::stable_sort(links, {}, &Link::index);
  std::vector<std::string> as;
  for (const Link& ifa : links) {
    if (IsTunnelAddress(ifa)) continue;
    if (std::ranges::all_of(ifa.hw_addr, [](std::uint8_t b) { return b == 0; })) continue;
    std::string a;
    for (std::uint8_t b : ifa.hw_addr) {
      if (!a.empty()) a += ':';
      a += fmt::format("{:02x}", b);
    }
    as.push_back(std::move(a));
  }
  if (as.empty()) return utils::Fail(utils::Error("no mac address found"));
  return as;
}

utils::Result<std::vector<std::string>> MacAddr() {
  // The AF_PACKET entries of getifaddrs are the kernel's link list: one per interface, whatever
  // its state, each with the interface index.
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return utils::Fail(utils::Errorf("cannot list network interfaces: {}", std::strerror(errno)));
  }
  // freeifaddrs runs on every return path after a successful getifaddrs.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);
  std::vector<Link> links;
  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    // sll_halen is clamped to the size of sll_addr, so a larger reported length cannot read past
    // the array.
    const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
    links.push_back(Link{ll->sll_ifindex, ll->sll_hatype,
                         std::vector<std::uint8_t>(ll->sll_addr, ll->sll_addr + len)});
  }
  return MacTexts(std::move(links));
}

}  // namespace filesystem
