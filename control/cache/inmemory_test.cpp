/*
 * Tests for the in-memory registry, built the way the controller builds its agent registry: an
 * unsigned 64-bit key sample and a reference to a record. The cases check which keys and items
 * Save refuses, and the exact error text. They check how lookups of absent keys, or of keys of
 * another type, fail; that a replaced item is released; how InitCache and absent samples fix the
 * types; and that a null reference still counts as a typed item. The expected messages rest on the
 * names TypeName produces and on the not-found text of setup::ErrNotFound.
 */
#include "control/cache/inmemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/cache/api.h"
#include "control/setup/defaults.h"

namespace sample {
struct Agent {
  std::uint64_t id = 0;
};
struct Package {
  std::string root;
};
}  // namespace sample

namespace cache {
namespace {

using AgentRef = std::shared_ptr<sample::Agent>;

// The agent registry as the controller makes it: an unsigned 64-bit key sample and a
// reference to an empty record.
std::shared_ptr<Cache> AgentRegistry() {
  // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that return
  // void and this helper returns the registry.
  auto registry = InMemoryCache(Key(std::uint64_t{0}), Item(std::make_shared<sample::Agent>()));
  EXPECT_TRUE(registry.has_value());
  return *registry;
}

AgentRef NewAgent(std::uint64_t id) { return std::make_shared<sample::Agent>(sample::Agent{id}); }

// Gives null both for a missing key and for an item that is not exactly an AgentRef, since As
// matches only that shared_ptr type.
AgentRef GetAgent(const Cache& registry, const Key& key) {
  auto item = registry.Get(key);
  if (!item) return nullptr;
  const AgentRef* agent = item->As<AgentRef>();
  return agent ? *agent : nullptr;
}

TEST(TypeNameTest, IsReadable) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The expected names are those TypeName yields after closing '> >' into '>>' and folding the
  // spelled-out basic_string; the vector case shows both folds at once.
  const Case cases[] = {
      {TypeName<std::uint64_t>(), "unsigned long"},
      {TypeName<std::int64_t>(), "long"},
      {TypeName<std::string>(), "std::string"},
      {TypeName<AgentRef>(), "std::shared_ptr<sample::Agent>"},
      {TypeName<std::vector<std::string>>(),
       "std::vector<std::string, std::allocator<std::string>>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(InMemoryCacheTest, RefusesKeyOfAnotherType) {
  struct Case {
    const char* name;
    Key key;
    std::string want;
  };
  const Case cases[] = {
      {"signed 64-bit", Key(std::int64_t{7}),
       "key type long is invalid; only type unsigned long is allowed"},
      {"int", Key(7), "key type int is invalid; only type unsigned long is allowed"},
      {"unsigned 32-bit", Key(7u),
       "key type unsigned int is invalid; only type unsigned long is allowed"},
      {"string", Key("7"), "key type std::string is invalid; only type unsigned long is allowed"},
      {"absent", Key(), "key type <none> is invalid; only type unsigned long is allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = AgentRegistry();
    // Save checks the key before the item, so the valid item plays no part here and nothing is
    // stored.
    auto saved = registry->Save(c.key, Item(NewAgent(7)));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().Message(), c.want);
    EXPECT_TRUE(registry->All().empty());
    // Contains compares both type and value, so even the refused key can be looked up; it must
    // simply be absent.
    EXPECT_FALSE(registry->Contains(c.key));
  }
}

TEST(InMemoryCacheTest, RefusesItemOfAnotherTypeNamingTheRecordType) {
  struct Case {
    const char* name;
    Item item;
    std::string want;
  };
  // The message names the registry's referred record type, Agent, not shared_ptr<Agent>. That is
  // why a record passed by value reads 'sample::Agent is invalid; only type sample::Agent is
  // allowed' although its type differs. A shared_ptr to const Agent is also a different type_index
  // than shared_ptr<Agent>.
  const Case cases[] = {
      {"reference to another record", Item(std::make_shared<sample::Package>()),
       "item type std::shared_ptr<sample::Package> is invalid; only type sample::Agent is allowed"},
      {"record by value", Item(sample::Agent{7}),
       "item type sample::Agent is invalid; only type sample::Agent is allowed"},
      {"reference to const record", Item(std::shared_ptr<const sample::Agent>(NewAgent(7))),
       "item type std::shared_ptr<sample::Agent const> is invalid; only type sample::Agent is "
       "allowed"},
      {"absent", Item(), "item type <none> is invalid; only type sample::Agent is allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = AgentRegistry();
    auto saved = registry->Save(Key(std::uint64_t{7}), c.item);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().Message(), c.want);
    EXPECT_FALSE(registry->Contains(Key(std::uint64_t{7})));
  }
}

TEST(InMemoryCacheTest, MissingKeyIsNotFound) {
  auto registry = AgentRegistry();
  // One entry under the unsigned 7, so the cases below probe keys that share its digits but not
  // its type.
  ASSERT_TRUE(registry->Save(Key(std::uint64_t{7}), Item(NewAgent(7))));
  struct Case {
    const char* name;
    Key key;
    std::string want;
  };
  const Case cases[] = {
      {"never stored", Key(std::uint64_t{8}), "id 8 was not found"},
      {"same value, signed type", Key(std::int64_t{7}), "id 7 was not found"},
      {"same value, int", Key(7), "id 7 was not found"},
      {"same digits, string", Key("7"), "id 7 was not found"},
      {"absent", Key(), "id <none> was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(registry->Contains(c.key));
    auto got = registry->Get(c.key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    // Delete does no type check, so a key of the wrong type fails only as not found.
    auto deleted = registry->Delete(c.key);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().Message(), c.want);
  }
  // The failed lookups and deletes left the real entry in place.
  EXPECT_EQ(GetAgent(*registry, Key(std::uint64_t{7}))->id, 7u);
}

TEST(InMemoryCacheTest, StringKeysPrintTheirText) {
  auto registry = InMemoryCache(Key(std::string()), Item(std::make_shared<sample::Package>()));
  ASSERT_TRUE(registry);
  // A key made from a literal becomes a std::string, matching the std::string key sample; its text
  // is printed without quotes.
  auto got = (*registry)->Get(Key("3f2a/pkg"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "id 3f2a/pkg was not found");
  ASSERT_TRUE((*registry)->Save(Key("3f2a/pkg"), Item(std::make_shared<sample::Package>())));
  // A key built from std::string equals one built from the same literal.
  EXPECT_TRUE((*registry)->Contains(Key(std::string("3f2a/pkg"))));
}

TEST(InMemoryCacheTest, SaveUnderExistingKeyReplacesAndReleasesTheOldItem) {
  auto registry = AgentRegistry();
  auto first = NewAgent(1);
  auto second = NewAgent(2);
  ASSERT_TRUE(registry->Save(Key(std::uint64_t{7}), Item(first)));
  ASSERT_TRUE(registry->Save(Key(std::uint64_t{7}), Item(second)));
  EXPECT_EQ(GetAgent(*registry, Key(std::uint64_t{7})), second);
  EXPECT_EQ(registry->All().size(), 1u);
  // Only the test's own copy is left. Save swapped the old item out under the lock and released it
  // when it returned.
  EXPECT_EQ(first.use_count(), 1);
}

TEST(InMemoryCacheTest, DeleteTwice) {
  auto registry = AgentRegistry();
  ASSERT_TRUE(registry->Save(Key(std::uint64_t{7}), Item(NewAgent(7))));
  EXPECT_TRUE(registry->Delete(Key(std::uint64_t{7})));
  EXPECT_FALSE(registry->Contains(Key(std::uint64_t{7})));
  // Delete uses extract, so a second call gets an empty node and reports not found.
  auto again = registry->Delete(Key(std::uint64_t{7}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "id 7 was not found");
}

TEST(InMemoryCacheTest, CleanAndAll) {
  auto registry = AgentRegistry();
  // Cleaning an empty registry also succeeds.
  EXPECT_TRUE(registry->Clean());
  EXPECT_TRUE(registry->All().empty());

  auto kept = NewAgent(1);
  ASSERT_TRUE(registry->Save(Key(std::uint64_t{1}), Item(kept)));
  ASSERT_TRUE(registry->Save(Key(std::uint64_t{2}), Item(NewAgent(2))));
  std::vector<std::uint64_t> ids;
  // The unchecked dereference relies on the fixed item type, which keeps every stored item an
  // AgentRef.
  for (const Item& item : registry->All()) ids.push_back((*item.As<AgentRef>())->id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));

  EXPECT_TRUE(registry->Clean());
  EXPECT_TRUE(registry->All().empty());
  EXPECT_FALSE(registry->Contains(Key(std::uint64_t{1})));
  // Only dropped from the registry: the record itself lives on with its other owners.
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_EQ(kept->id, 1u);
  // The types stay fixed after a clean.
  EXPECT_FALSE(registry->Save(Key(7), Item(NewAgent(7))));
}

TEST(InMemoryCacheTest, InitCacheTwiceKeepsTheTypes) {
  auto registry = AgentRegistry();
  // Both types were already set by AgentRegistry, so this call is refused and neither the string
  // key type nor the Package item type takes effect.
  auto again = registry->InitCache(Key(std::string()), Item(std::make_shared<sample::Package>()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), setup::ErrCacheAlreadyInitialized);
  EXPECT_EQ(again.error().Message(), "cache was already initialized");
  EXPECT_TRUE(registry->Save(Key(std::uint64_t{1}), Item(NewAgent(1))));
  EXPECT_FALSE(registry->Save(Key("1"), Item(NewAgent(1))));
  EXPECT_FALSE(registry->Save(Key(std::uint64_t{1}), Item(std::make_shared<sample::Package>())));
}

TEST(InMemoryCacheTest, AbsentSamplesAdoptTheFirstSavedTypes) {
  auto made = InMemoryCache(Key(), Item());
  ASSERT_TRUE(made);
  auto registry = *made;
  // With both samples absent, this first Save adopts uint64 as the key type and shared_ptr<Agent>
  // as the item type.
  ASSERT_TRUE(registry->Save(Key(std::uint64_t{1}), Item(NewAgent(1))));

  auto signed_key = registry->Save(Key(std::int64_t{2}), Item(NewAgent(2)));
  ASSERT_FALSE(signed_key);
  EXPECT_EQ(signed_key.error().Message(),
            "key type long is invalid; only type unsigned long is allowed");
  auto other_item =
      registry->Save(Key(std::uint64_t{2}), Item(std::make_shared<sample::Package>()));
  ASSERT_FALSE(other_item);
  EXPECT_EQ(other_item.error().Message(),
            "item type std::shared_ptr<sample::Package> is invalid; only type sample::Agent is "
            "allowed");
  EXPECT_EQ(registry->All().size(), 1u);
}

TEST(InMemoryCacheTest, KeyTypeAdoptedBySaveStaysWhenTheItemIsRefused) {
  auto made = InMemoryCache(Key(), Item(std::make_shared<sample::Agent>()));
  ASSERT_TRUE(made);
  auto registry = *made;
  // The key type is adopted before the item is checked. So even though the Package item is
  // refused, the registry stays fixed to signed 64-bit keys, named long in the message below.
  EXPECT_FALSE(registry->Save(Key(std::int64_t{1}), Item(std::make_shared<sample::Package>())));
  EXPECT_TRUE(registry->All().empty());
  auto unsigned_key = registry->Save(Key(std::uint64_t{1}), Item(NewAgent(1)));
  ASSERT_FALSE(unsigned_key);
  EXPECT_EQ(unsigned_key.error().Message(),
            "key type unsigned long is invalid; only type long is allowed");
}

TEST(InMemoryCacheTest, InitCacheWithOneTypeUnsetOverwritesBoth) {
  auto made = InMemoryCache(Key(), Item(std::make_shared<sample::Agent>()));
  ASSERT_TRUE(made);
  auto registry = *made;
  // InitCache refuses only when both types are set. With the key type still unset it overwrites
  // both, so the item type moves from Agent to Package.
  ASSERT_TRUE(registry->InitCache(Key(std::string()), Item(std::make_shared<sample::Package>())));
  EXPECT_TRUE(registry->Save(Key("root"), Item(std::make_shared<sample::Package>())));
  EXPECT_FALSE(registry->Save(Key("root"), Item(NewAgent(1))));
}

TEST(InMemoryCacheTest, NullReferenceIsATypedItem) {
  auto registry = AgentRegistry();
  // A default AgentRef is null but still typed shared_ptr<Agent>, so it matches the fixed item
  // type.
  ASSERT_TRUE(registry->Save(Key(std::uint64_t{1}), Item(AgentRef())));
  auto item = registry->Get(Key(std::uint64_t{1}));
  ASSERT_TRUE(item);
  ASSERT_NE(item->As<AgentRef>(), nullptr);
  // As returns a non-null pointer to the stored reference, and that reference is itself null.
  EXPECT_EQ(*item->As<AgentRef>(), nullptr);
}

}  // namespace
}  // namespace cache
