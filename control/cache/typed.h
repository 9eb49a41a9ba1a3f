#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "control/cache/api.h"
#include "control/cache/inmemory.h"
#include "control/utils/error.h"

namespace cache {

// A typed handle on an in-memory registry: keys K, items V. Every call goes through the
// registry's own run-time checks, so its errors are those of Cache. Copies share one registry;
// thread safety is the registry's.
template <KeyType K, std::copy_constructible V>
class TypedCache {
 public:
  // The samples fix the registry's types; a value of K and a (possibly null) reference of the
  // item type serve, as the record models give them.
  [[nodiscard]] static utils::Result<TypedCache> New(K key_sample = K{}, V item_sample = V{}) {
    auto registry = InMemoryCache(Key(std::move(key_sample)), Item(std::move(item_sample)));
    if (!registry) return utils::Fail(registry.error());
    return TypedCache(std::move(*registry));
  }

  [[nodiscard]] utils::Result<> Save(const K& key, const V& item) const {
    return registry_->Save(Key(key), Item(item));
  }

  [[nodiscard]] utils::Result<V> Get(const K& key) const {
    auto item = registry_->Get(Key(key));
    if (!item) return utils::Fail(item.error());
    const V* value = item->template As<V>();
    // Only when someone else saved into the shared registry with other samples.
    if (value == nullptr) {
      return utils::Fail(utils::Errorf("item type {} is invalid; only type {} is allowed",
                                       item->TypeName(), TypeName<V>()));
    }
    return *value;
  }

  bool Contains(const K& key) const { return registry_->Contains(Key(key)); }

  [[nodiscard]] utils::Result<> Delete(const K& key) const { return registry_->Delete(Key(key)); }

  [[nodiscard]] utils::Result<> Clean() const { return registry_->Clean(); }

  // Every stored item of type V, in no defined order.
  std::vector<V> All() const {
    std::vector<V> values;
    for (const Item& item : registry_->All()) {
      if (const V* value = item.template As<V>()) values.push_back(*value);
    }
    return values;
  }

  // The untyped registry underneath.
  const std::shared_ptr<Cache>& Registry() const { return registry_; }

 private:
  explicit TypedCache(std::shared_ptr<Cache> registry) : registry_(std::move(registry)) {}

  std::shared_ptr<Cache> registry_;
};

}  // namespace cache
