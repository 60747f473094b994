// Lexical path operations on slash-separated paths; none touches the file
// system.
#pragma once

#include <string>
#include <string_view>

namespace halvorine {

// The shortest equivalent path: no "." elements, no ".." after a named
// element, no doubled or trailing slashes; "." for an empty result.
std::string CleanPath(std::string_view path);

// The two joined with a slash and cleaned; empty parts are skipped.
std::string JoinPath(std::string_view dir, std::string_view name);

// Everything before the last slash, cleaned: "/" for an entry of the root,
// "." for a bare name.
std::string DirPath(std::string_view path);

inline bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace halvorine
