/*
 * Simplifies slash-separated paths purely as text. CleanPath keeps a stack of the elements that
 * survive, and JoinPath and DirPath prepare a string and leave the rest to it. A ".." cancels the
 * name before it even if that name is a symbolic link.
 */
#include "process/file_path.h"

#include <vector>

namespace halvorine {

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string_view> kept;
    size_t dotdots = 0;  // leading ".." elements of a relative path
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view element = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            // Leading ".." elements must not be popped: "a/../../b" drops a, keeps one ".." and
            // gives "../b". A rooted path cannot go above its root, so "/../a" gives "/a".
            if (kept.size() > dotdots) kept.pop_back();
            else if (!rooted) {
                kept.push_back(element);
                ++dotdots;
            }
            continue;
        }
        kept.push_back(element);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    // Two empty parts give an empty string, not CleanPath's ".".
    if (dir.empty()) return name.empty() ? "" : CleanPath(name);
    if (name.empty()) return CleanPath(dir);
    std::string joined(dir);
    joined += '/';
    joined += name;
    return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
    size_t slash = path.rfind('/');
    // The slash is kept for cleaning, so "/a" gives "/" and not ".".
    return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

}  // namespace halvorine
