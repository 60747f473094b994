#include "base/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace halvorine::files {

std::string Clean(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out.append(parts[i]);
    }
    return out.empty() ? "." : out;
}

std::string Dir(std::string_view path) {
    size_t slash = path.rfind('/');
    return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Join(std::string_view dir, std::string_view name) {
    if (dir.empty() && name.empty()) return "";
    if (dir.empty()) return Clean(name);
    if (name.empty()) return Clean(dir);
    std::string joined(dir);
    joined += '/';
    joined.append(name);
    return Clean(joined);
}

Result<std::string> Abs(std::string_view path) {
    if (path.starts_with('/')) return Clean(path);
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return SystemError("getcwd", "", errno);
    return Join(cwd.get(), path);
}

namespace {

// The system would silently cut a name at its first NUL byte and so open a
// different file; refuse such a name as the system refuses other bad names.
bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A directory keeps the text that reading one has always given.
Error notRegular(const std::string& path, mode_t mode) {
    if (S_ISDIR(mode)) return SystemError("read", path, EISDIR);
    return MakeError("read " + path + ": not a regular file");
}

}  // namespace

Result<Status> Stat(const std::string& path) {
    if (hasNul(path)) return SystemError("stat", path, EINVAL);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
    return Status{S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<std::string> ReadAll(const std::string& path) {
    if (hasNul(path)) return SystemError("open", path, EINVAL);
    // Only regular files are read: a device such as /dev/zero never ends and
    // a FIFO waits for a writer. A name that already shows another kind is
    // not opened (opening some devices acts on them); O_NONBLOCK keeps the
    // open of a FIFO put in its place meanwhile from waiting, and the opened
    // descriptor is what decides.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return SystemError("open", path, errno);
    if (::fstat(fd, &st) != 0) {
        int code = errno;
        ::close(fd);
        return SystemError("fstat", path, code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return notRegular(path, st.st_mode);
    }
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return SystemError("read", path, code);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace halvorine::files
