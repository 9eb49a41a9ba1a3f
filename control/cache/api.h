#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "control/cache/type_name.h"
#include "control/utils/error.h"

namespace cache {

// A key type must be hashable, comparable and printable (the not-found error prints the key).
// Views and raw C strings are refused: a registry would keep them past their owner.
template <class T>
concept KeyType = std::copy_constructible<T> && std::equality_comparable<T> &&
    requires(const T& v) {
  { std::hash<T>{}(v) } -> std::convertible_to<std::size_t>;
} && fmt::is_formattable<T>::value && !std::is_pointer_v<T> && !std::same_as<T, std::string_view>;

// The identity of a key or item type: what a registry fixes and what its errors name.
struct TypeInfo {
  std::type_index type;
  // Printable name of the type itself.
  std::string name;
  // Printable name of the record a reference type refers to (the type's own name otherwise).
  std::string referred_name;

  template <class T>
  static TypeInfo Of() {
    return TypeInfo{typeid(T), TypeName<T>(), TypeName<typename internal::Referred<T>::type>()};
  }
};

// Name used for the type of an absent key or item.
inline constexpr std::string_view kAbsentTypeName = "<none>";

// A type-erased key: a value with its run-time type. The constructors are explicit: an implicit
// one would offer itself to every conversion of the library's tuples and iterators. Two keys are
// equal only when their types and their values are equal. A default-made key is absent: it has no
// type.
class Key {
 public:
  Key() = default;
  template <class T>
  requires(!std::same_as<std::decay_t<T>, Key>) && KeyType<std::decay_t<T>> explicit Key(T&& value)
      : rep_(std::make_shared<const Model<std::decay_t<T>>>(std::forward<T>(value))) {}
  // A string literal keys as a std::string, not as a pointer.
  explicit Key(const char* value) : Key(std::string(value)) {}

  bool HasType() const { return rep_ != nullptr; }
  // Only for a key that has a type.
  const TypeInfo& Type() const { return rep_->info; }
  std::string_view TypeName() const {
    return rep_ ? std::string_view(rep_->info.name) : kAbsentTypeName;
  }
  // The key's default text form: decimal for numbers, the text itself for strings.
  std::string Text() const { return rep_ ? rep_->Text() : std::string(kAbsentTypeName); }
  std::size_t Hash() const { return rep_ ? rep_->Hash() : 0; }

  // The value when the key is of type T, null otherwise.
  template <class T>
  const T* As() const {
    if (!rep_ || rep_->info.type != typeid(T)) return nullptr;
    return &static_cast<const Model<T>&>(*rep_).value;
  }

  // A member, not a friend: a friend found by argument lookup would offer the converting
  // constructor to every comparison of types that merely mention Key.
  bool operator==(const Key& other) const {
    if (!rep_ || !other.rep_) return !rep_ && !other.rep_;
    return rep_->info.type == other.rep_->info.type && rep_->Equal(*other.rep_);
  }

 private:
  struct Rep {
    explicit Rep(TypeInfo type_info) : info(std::move(type_info)) {}
    virtual ~Rep() = default;
    // Called only with a rep of the same type.
    virtual bool Equal(const Rep& other) const = 0;
    virtual std::size_t Hash() const = 0;
    virtual std::string Text() const = 0;
    TypeInfo info;
  };
  template <class T>
  struct Model final : Rep {
    template <class U>
    explicit Model(U&& v) : Rep(TypeInfo::Of<T>()), value(std::forward<U>(v)) {}
    bool Equal(const Rep& other) const override {
      return value == static_cast<const Model&>(other).value;
    }
    std::size_t Hash() const override {
      return std::hash<T>{}(value) ^ (info.type.hash_code() * 0x9e3779b97f4a7c15ULL);
    }
    std::string Text() const override { return fmt::format("{}", value); }
    T value;
  };

  std::shared_ptr<const Rep> rep_;
};

struct KeyHash {
  std::size_t operator()(const Key& key) const { return key.Hash(); }
};

// A type-erased item: a copyable value with its run-time type. A default-made item is absent.
// A null reference is not absent: it still has its type.
class Item {
 public:
  Item() = default;
  template <class T>
  requires(!std::same_as<std::decay_t<T>, Item>) &&
      std::copy_constructible<std::decay_t<T>> explicit Item(T&& value)
      : rep_(std::make_shared<const Model<std::decay_t<T>>>(std::forward<T>(value))) {}

  bool HasType() const { return rep_ != nullptr; }
  const TypeInfo& Type() const { return rep_->info; }
  std::string_view TypeName() const {
    return rep_ ? std::string_view(rep_->info.name) : kAbsentTypeName;
  }

  template <class T>
  const T* As() const {
    if (!rep_ || rep_->info.type != typeid(T)) return nullptr;
    return &static_cast<const Model<T>&>(*rep_).value;
  }

 private:
  struct Rep {
    explicit Rep(TypeInfo type_info) : info(std::move(type_info)) {}
    virtual ~Rep() = default;
    TypeInfo info;
  };
  template <class T>
  struct Model final : Rep {
    template <class U>
    explicit Model(U&& v) : Rep(TypeInfo::Of<T>()), value(std::forward<U>(v)) {}
    T value;
  };

  std::shared_ptr<const Rep> rep_;
};

// A keyed registry held in memory that fixes, once, the type of its keys and of its items.
// Every operation is safe to call from any number of threads at once; each single entry
// operation is atomic with respect to the others.
class Cache {
 public:
  virtual ~Cache() = default;
  // Fixes the two types from the samples (an absent sample leaves its type unset);
  // ErrCacheAlreadyInitialized when both are set already.
  [[nodiscard]] virtual utils::Result<> InitCache(const Key& key_sample,
                                                  const Item& item_sample) = 0;
  // Stores the item under the key, replacing any earlier one; a key or item of another type
  // than the fixed one is refused and nothing is stored. An unset type is adopted.
  [[nodiscard]] virtual utils::Result<> Save(const Key& key, const Item& item) = 0;
  // The item under the key, or setup::ErrNotFound(key).
  [[nodiscard]] virtual utils::Result<Item> Get(const Key& key) const = 0;
  virtual bool Contains(const Key& key) const = 0;
  // Removes the entry, or setup::ErrNotFound(key) when there is none.
  [[nodiscard]] virtual utils::Result<> Delete(const Key& key) = 0;
  // Drops every entry without calling anything on the items. Never fails.
  [[nodiscard]] virtual utils::Result<> Clean() = 0;
  // Every stored item, in no defined order.
  virtual std::vector<Item> All() const = 0;
};

}  // namespace cache
