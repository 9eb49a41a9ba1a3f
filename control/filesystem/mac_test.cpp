/*
 * Tests the address rules on hand-built Link lists through MacTexts. It then checks MacAddr on the
 * running host against /sys/class/net, reading each interface's address, type and ifindex files
 * and applying the same skips.
 */
#include "control/filesystem/mac.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace filesystem {
namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> b) {
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

TEST(MacTexts, Rules) {
  struct Case {
    std::string label;
    std::vector<Link> links;
    std::vector<std::string> want;  // empty: "no mac address found"
  };
  const Link lo{1, ARPHRD_LOOPBACK, Bytes({0, 0, 0, 0, 0, 0})};
  const Link eth{4, ARPHRD_ETHER, Bytes({0x02, 0xfc, 0, 0, 0, 0x01})};
  const Link ifb{2, ARPHRD_ETHER, Bytes({0xee, 0x58, 0x90, 0x0b, 0xd8, 0x0f})};
  // eth has index 4 and ifb has index 2, so the second case expects ifb first although it comes
  // last in the list. The eight-byte case shows that addresses of other lengths print in full.
  const std::vector<Case> cases = {
      {"loopback_first_is_skipped", {lo, eth}, {"02:fc:00:00:00:01"}},
      {"index_order_not_list_order", {eth, lo, ifb}, {"ee:58:90:0b:d8:0f", "02:fc:00:00:00:01"}},
      {"no_address", {Link{3, ARPHRD_NONE, {}}, lo}, {}},
      {"nothing", {}, {}},
      {"ipip_tunnel_endpoint",
       {Link{5, ARPHRD_TUNNEL, Bytes({10, 0, 0, 1})}, eth},
       {"02:fc:00:00:00:01"}},
      {"ip6_tunnel_endpoint", {Link{5, ARPHRD_TUNNEL6, std::vector<std::uint8_t>(16, 1)}}, {}},
      {"other_lengths_kept",
       {Link{7, ARPHRD_IEEE802154, Bytes({0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0x0a})}},
       {"de:ad:be:ef:00:00:00:0a"}},
  };
  for (const auto& c : cases) {
    auto got = MacTexts(c.links);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().Message(), "no mac address found") << c.label;
    } else {
      ASSERT_TRUE(got) << c.label;
      EXPECT_EQ(*got, c.want) << c.label;
    }
  }
}

std::string ReadLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// The kernel's own view through sysfs: the same interfaces in index order.
TEST(MacAddr, MatchesSysfsInIndexOrder) {
  struct Iface {
    int index;
    std::string address;
  };
  std::vector<Iface> ifaces;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    const std::string address = ReadLine(entry.path() / "address");
    const int type = std::stoi(ReadLine(entry.path() / "type"));
    // When find_first_not_of("0:") finds nothing, the text holds only zeros and colons: the sysfs
    // form of an all-zero address, which MacTexts skips.
    if (address.empty() || address.find_first_not_of("0:") == std::string::npos) continue;
    if (type == ARPHRD_TUNNEL || type == ARPHRD_TUNNEL6 || type == ARPHRD_SIT ||
        type == ARPHRD_IPGRE || type == ARPHRD_IP6GRE) {
      continue;
    }
    ifaces.push_back({std::stoi(ReadLine(entry.path() / "ifindex")), address});
  }
  // Sorted by index because directory_iterator gives no particular order.
  std::ranges::sort(ifaces, {}, &Iface::index);
  auto got = MacAddr();
  if (ifaces.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "no mac address found");
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> want;
  for (const auto& i : ifaces) want.push_back(i.address);
  EXPECT_EQ(*got, want);
  // n bytes print as n two-digit groups joined by n-1 colons, which is 3n-1 characters, so the
  // size is 2 modulo 3. Six bytes give 17.
  for (const auto& a : *got) EXPECT_EQ(a.size() % 3, 2u) << a;
}

}  // namespace
}  // namespace filesystem
