#include "control/cache/inmemory.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "control/setup/defaults.h"

namespace cache {

namespace {

class inMemoryCache final : public Cache {
 public:
  utils::Result<> InitCache(const Key& key_sample, const Item& item_sample) override {
    std::unique_lock lock(mu_);
    if (keysType_ && itemsType_) return utils::Fail(setup::ErrCacheAlreadyInitialized);
    keysType_ = TypeOf(key_sample);
    itemsType_ = TypeOf(item_sample);
    return {};
  }

  utils::Result<> Save(const Key& key, const Item& item) override {
    // A replaced item is released after the lock (see Clean).
    Item replaced;
    // The types are read and adopted under the same lock as the map, so that a registry shared
    // before its types are fixed is still race free.
    std::unique_lock lock(mu_);
    if (keysType_ && !(key.HasType() && key.Type().type == keysType_->type)) {
      return utils::Fail(utils::Errorf("key type {} is invalid; only type {} is allowed",
                                       key.TypeName(), keysType_->name));
    }
    if (!keysType_) keysType_ = TypeOf(key);
    if (itemsType_ && !(item.HasType() && item.Type().type == itemsType_->type)) {
      return utils::Fail(utils::Errorf("item type {} is invalid; only type {} is allowed",
                                       item.TypeName(), itemsType_->referred_name));
    }
    if (!itemsType_) itemsType_ = TypeOf(item);
    if (auto [it, inserted] = itemsMap_.try_emplace(key, item); !inserted) {
      replaced = std::exchange(it->second, item);
    }
    return {};
  }

  utils::Result<Item> Get(const Key& key) const override {
    std::shared_lock lock(mu_);
    auto it = itemsMap_.find(key);
    if (it == itemsMap_.end()) return utils::Fail(setup::ErrNotFound(key.Text()));
    return it->second;
  }

  bool Contains(const Key& key) const override {
    std::shared_lock lock(mu_);
    return itemsMap_.contains(key);
  }

  utils::Result<> Delete(const Key& key) override {
    decltype(itemsMap_)::node_type removed;  // released after the lock (see Clean)
    std::unique_lock lock(mu_);
    removed = itemsMap_.extract(key);
    if (removed.empty()) return utils::Fail(setup::ErrNotFound(key.Text()));
    return {};
  }

  utils::Result<> Clean() override {
    decltype(itemsMap_) dropped;
    {
      std::unique_lock lock(mu_);
      dropped.swap(itemsMap_);
    }
    // The items die outside the lock: a last reference may run a destructor that calls back.
    return {};
  }

  std::vector<Item> All() const override {
    std::shared_lock lock(mu_);
    std::vector<Item> items;
    items.reserve(itemsMap_.size());
    for (const auto& [key, item] : itemsMap_) items.push_back(item);
    return items;
  }

 private:
  template <class T>
  static std::optional<TypeInfo> TypeOf(const T& sample) {
    if (!sample.HasType()) return std::nullopt;
    return sample.Type();
  }

  mutable std::shared_mutex mu_;
  std::optional<TypeInfo> keysType_;                 // guarded by mu_
  std::optional<TypeInfo> itemsType_;                // guarded by mu_
  std::unordered_map<Key, Item, KeyHash> itemsMap_;  // guarded by mu_
};

}  // namespace

utils::Result<std::shared_ptr<Cache>> InMemoryCache(const Key& key_sample,
                                                    const Item& item_sample) {
  auto registry = std::make_shared<inMemoryCache>();
  if (auto initialized = registry->InitCache(key_sample, item_sample); !initialized) {
    return utils::Fail(initialized.error());
  }
  return registry;
}

}  // namespace cache
