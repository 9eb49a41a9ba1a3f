#pragma once

#include <memory>

#include "control/cache/api.h"
#include "control/utils/error.h"

namespace cache {

// A new, empty registry whose key and item types are fixed by the two samples (see
// Cache::InitCache); an absent sample leaves its type to be adopted by the first Save.
[[nodiscard]] utils::Result<std::shared_ptr<Cache>> InMemoryCache(const Key& key_sample,
                                                                  const Item& item_sample);

}  // namespace cache
