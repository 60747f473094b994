// Files and paths as the configuration reader needs them. The path functions
// are lexical (no file system access), slash-separated, and clean their
// results: no doubled slashes, no "." elements, ".." resolved against the
// element before it, no trailing slash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvorine::files {

std::string Clean(std::string_view path);
// Everything before the last slash, cleaned: "." when there is no slash.
std::string Dir(std::string_view path);
// The two joined with a slash and cleaned; an empty side is left out.
std::string Join(std::string_view dir, std::string_view name);
// Joined to the working directory when relative, then cleaned.
Result<std::string> Abs(std::string_view path);

struct Status {
    bool directory = false;
    // Identity of the file, the same under every name that leads to it.
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Errors carry the errno and read like "stat /x: no such file or directory".
Result<Status> Stat(const std::string& path);
Result<std::string> ReadAll(const std::string& path);

}  // namespace halvorine::files
