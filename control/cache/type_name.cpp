/*
 * Turns a std::type_info into the readable name used in registry errors. It demangles the name
 * through the Itanium ABI, closes '> >' into '>>' and folds libstdc++'s __cxx11 string spellings.
 */
#include "control/cache/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string_view>
#include <utility>

namespace cache {

namespace {

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  // On any demangling failure the raw mangled name is returned, so some name is always produced.
  if (status != 0 || name == nullptr) return mangled;
  return name.get();
}

}  // namespace

std::string TypeName(const std::type_info& type) {
  std::string name = Demangle(type.name());
  // "> >" is only there for pre-C++11 parsers.
  for (auto pos = name.find("> >"); pos != std::string::npos; pos = name.find("> >", pos)) {
    // Searching again from the same position catches runs: '> > >' becomes '>> >' and then '>>>'.
    name.erase(pos + 1, 1);
  }
  // The spelled-out string templates would drown the message.
  static constexpr std::pair<std::string_view, std::string_view> kFolds[] = {
      {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char>>",
       "std::string"},
      {"std::basic_string_view<char, std::char_traits<char>>", "std::string_view"},
      {"std::__cxx11::", "std::"},
  };
  // Order matters: the full basic_string spelling must be folded before the bare __cxx11 prefix is
  // cut out of it.
  for (const auto& [from, to] : kFolds) ReplaceAll(name, from, to);
  return name;
}

}  // namespace cache
