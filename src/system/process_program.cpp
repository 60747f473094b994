#include "system/process_program.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/unique_fd.h"

namespace halvorine {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

std::string exeOf(pid_t pid) { return "/proc/" + std::to_string(pid) + "/exe"; }

FileIdentity identityOf(const struct stat& st) {
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Reads up to size bytes, fewer only at the end of the file.
ssize_t readFull(int fd, char* into, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

std::string ExeLinkPath(std::string_view link) {
    if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
    return std::string(link);
}

Result<RunningProgram> RunningProgramOf(pid_t pid) {
    const std::string exe = exeOf(pid);
    std::array<char, 4096> target{};
    ssize_t n = ::readlink(exe.c_str(), target.data(), target.size());
    if (n < 0) return SystemError("readlink", exe, errno);
    if (static_cast<size_t>(n) == target.size()) return SystemError("readlink", exe, ENAMETOOLONG);
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0) return SystemError("stat", exe, errno);
    RunningProgram program;
    program.path = ExeLinkPath(std::string_view(target.data(), static_cast<size_t>(n)));
    program.file = identityOf(st);
    return program;
}

Result<FileIdentity> FileIdentityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
    return identityOf(st);
}

Result<bool> RunsBytesOf(pid_t pid, const std::string& path) {
    const std::string exe = exeOf(pid);
    UniqueFd running(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
    if (!running) return SystemError("open", exe, errno);
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return SystemError("open", path, errno);
    struct stat a {}, b {};
    if (::fstat(running.get(), &a) != 0) return SystemError("stat", exe, errno);
    if (::fstat(file.get(), &b) != 0) return SystemError("stat", path, errno);
    if (a.st_size != b.st_size) return false;
    constexpr size_t kChunk = size_t{64} * 1024;
    std::string left(kChunk, '\0'), right(kChunk, '\0');
    for (;;) {
        ssize_t l = readFull(running.get(), left.data(), kChunk);
        if (l < 0) return SystemError("read", exe, errno);
        ssize_t r = readFull(file.get(), right.data(), kChunk);
        if (r < 0) return SystemError("read", path, errno);
        if (l != r || left.compare(0, static_cast<size_t>(l), right, 0, static_cast<size_t>(r)) != 0) return false;
        if (l == 0) return true;
    }
}

}  // namespace halvorine
