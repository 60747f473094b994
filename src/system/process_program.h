// The program file a process runs, as the kernel tells it through
// /proc/PID/exe, beside a file on disk: what halvorinectl checks of the
// daemon itself rather than take its word. Another account's process, or
// one that forbids tracing as the daemon does, tells it to root with
// CAP_SYS_PTRACE only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace halvorine {

// A file as the kernel knows it, whatever path leads to it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct RunningProgram {
    std::string path;   // the file it was started from
    FileIdentity file;  // the file it runs, even once removed or replaced on disk
};

// The path in the text of a /proc/PID/exe link, without the " (deleted)"
// that the kernel adds once the file is gone.
std::string ExeLinkPath(std::string_view link);

Result<RunningProgram> RunningProgramOf(pid_t pid);

Result<FileIdentity> FileIdentityOf(const std::string& path);

// Whether the program process pid runs holds the bytes of the file at path
// (read through /proc/PID/exe, so a deleted program is read too).
Result<bool> RunsBytesOf(pid_t pid, const std::string& path);

}  // namespace halvorine
