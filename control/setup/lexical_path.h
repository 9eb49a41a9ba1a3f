#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace setup {

// Lexical path operations with the host's separator "/": nothing on disk is consulted, so
// symbolic links are not followed.

// The shortest equivalent path: repeated separators become one, "." elements go, an element
// followed by ".." goes with it, ".." right after the root goes; an empty path becomes ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// The non-empty elements joined by one separator and cleaned; empty when no element is
// non-empty.
[[nodiscard]] std::string JoinPath(std::span<const std::string> elements);
[[nodiscard]] std::string JoinPath(std::initializer_list<std::string_view> elements);

// Everything up to the last separator, cleaned; "." when there is no separator.
[[nodiscard]] std::string DirPath(std::string_view path);

// The last element, trailing separators ignored; "." for an empty path, "/" for the root.
[[nodiscard]] std::string BasePath(std::string_view path);

}  // namespace setup
