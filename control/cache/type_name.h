#pragma once

#include <memory>
#include <string>
#include <typeinfo>

namespace cache {

// A stable, readable name of a type for error messages: the demangled name with the standard
// library's internals folded away, e.g. "unsigned long", "std::string",
// "std::shared_ptr<control::Binaries>".
[[nodiscard]] std::string TypeName(const std::type_info& type);

template <class T>
[[nodiscard]] std::string TypeName() {
  return TypeName(typeid(T));
}

namespace internal {

// The record type that a reference type refers to; any other type refers to itself.
template <class T>
struct Referred {
  using type = T;
};
template <class T>
struct Referred<std::shared_ptr<T>> {
  using type = T;
};
template <class T>
struct Referred<T*> {
  using type = T;
};

}  // namespace internal

}  // namespace cache
