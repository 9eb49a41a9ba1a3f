/*
 * Tests TypedCache over an agent registry keyed by std::uint64_t and holding references to const
 * records. It covers a round trip with its not-found error and shared copies, and the run-time
 * checks the untyped registry still applies. Two races follow, writers and readers on disjoint
 * keys and Clean against Save; they check that no reader sees an item under the wrong key or a
 * record no writer made.
 */
#include "control/cache/typed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace typed_sample {
struct Agent {
  std::uint64_t id = 0;
  int generation = 0;
};
struct Package {};
}  // namespace typed_sample

namespace cache {
namespace {

using AgentRef = std::shared_ptr<const typed_sample::Agent>;
using Agents = TypedCache<std::uint64_t, AgentRef>;

AgentRef NewAgent(std::uint64_t id, int generation = 0) {
  return std::make_shared<const typed_sample::Agent>(typed_sample::Agent{id, generation});
}

TEST(TypedCacheTest, RoundTripAndErrors) {
  // Default samples are key 0 and a null AgentRef, and the null reference still fixes the item
  // type.
  auto made = Agents::New();
  ASSERT_TRUE(made);
  Agents agents = *made;
  auto agent = NewAgent(7);
  // The literal 7 converts to K, std::uint64_t, before Key wraps it, so the key type matches.
  ASSERT_TRUE(agents.Save(7, agent));
  auto got = agents.Get(7);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, agent);

  auto missing = agents.Get(9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "id 9 was not found");

  // A copy of the handle is the same registry.
  Agents copy = agents;
  ASSERT_TRUE(copy.Delete(7));
  EXPECT_FALSE(agents.Contains(7));
}

TEST(TypedCacheTest, TheRegistryUnderneathKeepsItsRuntimeChecks) {
  auto made = Agents::New();
  ASSERT_TRUE(made);
  // Registry() bypasses the typed handle, so wrongly typed keys and items reach the run-time
  // checks.
  const auto& registry = made->Registry();
  auto wrong_key = registry->Save(Key(std::int64_t{7}), Item(NewAgent(7)));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().Message(),
            "key type long is invalid; only type unsigned long is allowed");
  auto wrong_item =
      registry->Save(Key(std::uint64_t{7}), Item(std::make_shared<typed_sample::Package>()));
  ASSERT_FALSE(wrong_item);
  // typeid ignores the const on the referred record, so the allowed type is named
  // typed_sample::Agent.
  EXPECT_EQ(wrong_item.error().Message(),
            "item type std::shared_ptr<typed_sample::Package> is invalid; only type "
            "typed_sample::Agent is allowed");
  // New fixed both types, so even absent samples are refused.
  auto again = registry->InitCache(Key(), Item());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "cache was already initialized");
}

// Writers own disjoint key ranges, save, replace and delete in them while readers walk and
// look up; every item read must belong to the key it was found under.
TEST(TypedCacheTest, ConcurrentUse) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 2;
  constexpr std::uint64_t kPerWriter = 300;
  auto made = Agents::New();
  ASSERT_TRUE(made);
  Agents agents = *made;

  std::latch start(kWriters + kReaders);
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> torn{0};
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        start.arrive_and_wait();
        // Writer w owns keys [w*300, w*300+300); writer 1, for example, owns 300 to 599.
        const std::uint64_t first = w * kPerWriter;
        for (std::uint64_t k = first; k < first + kPerWriter; ++k) {
          if (!agents.Save(k, NewAgent(k, 1))) ++failed;
        }
        // Second pass: each entry is replaced by generation 2 and odd keys are deleted, so 600 of
        // the 1200 keys survive.
        for (std::uint64_t k = first; k < first + kPerWriter; ++k) {
          if (!agents.Save(k, NewAgent(k, 2))) ++failed;
          if (k % 2 == 1 && !agents.Delete(k)) ++failed;
        }
        --writers_left;
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        start.arrive_and_wait();
        std::uint64_t k = r;
        // Readers keep going until the last writer has decremented the counter.
        while (writers_left.load() > 0) {
          for (const AgentRef& agent : agents.All()) {
            // Generation 0 would be a record no writer saved; an id of 1200 or more lies outside
            // every writer's range.
            if (agent->generation < 1 || agent->id >= kWriters * kPerWriter) ++torn;
          }
          // A fixed pseudo-random walk over all 1200 keys; reader 0 visits 13, then 104, then 741.
          k = (k * 7 + 13) % (kWriters * kPerWriter);
          if (auto got = agents.Get(k); got && (*got)->id != k) ++torn;
          (void)agents.Contains(k);
        }
      });
    }
  }
  // The jthreads joined when their vector left scope, so the counters are final here.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);

  auto all = agents.All();
  // 1200 / 2 = 600 even keys remain, each at generation 2.
  EXPECT_EQ(all.size(), kWriters * kPerWriter / 2);
  for (std::uint64_t k = 0; k < kWriters * kPerWriter; ++k) {
    auto got = agents.Get(k);
    if (k % 2 == 1) {
      EXPECT_FALSE(got) << k;
    } else {
      ASSERT_TRUE(got) << k;
      EXPECT_EQ((*got)->id, k);
      EXPECT_EQ((*got)->generation, 2);
    }
  }
}

// Clean racing against saves never loses the registry's consistency: afterwards every entry
// found is whole, and a final clean empties it.
TEST(TypedCacheTest, CleanWhileSaving) {
  auto made = Agents::New();
  ASSERT_TRUE(made);
  Agents agents = *made;
  std::atomic<bool> saving{true};
  std::latch start(2);
  {
    std::jthread cleaner([&] {
      start.arrive_and_wait();
      while (saving.load()) (void)agents.Clean();
    });
    std::jthread saver([&] {
      start.arrive_and_wait();
      // Return values are ignored, because a Save may land before or after any Clean.
      for (std::uint64_t k = 0; k < 2000; ++k) (void)agents.Save(k, NewAgent(k));
      saving.store(false);
    });
  }
  // Whatever survived the race must be found again as the very same record.
  for (const AgentRef& agent : agents.All()) {
    auto got = agents.Get(agent->id);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, agent);
  }
  EXPECT_TRUE(agents.Clean());
  EXPECT_TRUE(agents.All().empty());
}

}  // namespace
}  // namespace cache
