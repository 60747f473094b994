// Lookups on the host: the program's own file and directory, the home
// directory, and the numeric ids of a user and group. Each decision is a
// function of its inputs (the lookups on the host are passed in), so that it
// can be tried without the host; the operations without arguments bind them
// to the real process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvorine {

// Absent when path names a file that is no directory and that the process may
// execute; otherwise why not.
using ExecutableProbe = std::function<Err(const std::string& path)>;
Err ProbeExecutable(const std::string& path);

// A command name resolved as a shell does: a name with a slash is taken as it
// stands, any other is searched in the colon-separated directory list
// pathList (an empty entry is the current directory). A match through a
// relative directory is refused, since it depends on where the process runs.
// A name that no directory holds fails with code ENOENT.
Result<std::string> LookPath(std::string_view name, std::string_view pathList, const ExecutableProbe& probe);

// LookPath of argv0, made absolute against cwd (consulted only for a relative
// result) and cleaned.
Result<std::string> ResolveExecPath(std::string_view argv0, std::string_view pathList,
                                    const Result<std::string>& cwd, const ExecutableProbe& probe);

// The running program's file and its directory, from argument 0 as the
// process was started, PATH and the working directory.
Result<std::string> ExecPath(std::string_view argv0);
Result<std::string> ExecDir(std::string_view argv0);

// An external command run to its end with its standard output captured.
struct CommandResult {
    std::string out;
    Err err;                // failed to start, non-zero exit or killed
    bool notFound = false;  // no such command on PATH; nothing was run
};
using CommandRunner = std::function<CommandResult(const std::string& name, const std::vector<std::string>& args)>;

// Finds name through PATH and runs it with standard input and error on the
// null device, in the process's environment and working directory.
CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args);

// The home directory: home (the value of HOME, null when unset) when it is not
// empty; else the password entry that getent gives for uid; else what the
// shell's "cd && pwd" prints.
Result<std::string> ResolveHomeDir(const char* home, uint32_t uid, const CommandRunner& run);
Result<std::string> HomeDir();

// Id texts as the user and group databases hold them.
struct PasswdIds {
    std::string uid;
    std::string gid;  // primary group
};
using UserLookup = std::function<Result<PasswdIds>(const std::string& name)>;
using GroupLookup = std::function<Result<std::string>(const std::string& name)>;

// The system's databases, by name only.
Result<PasswdIds> LookupUser(const std::string& name);
Result<std::string> LookupGroup(const std::string& name);

// The user database's name for uid.
Result<std::string> UserName(uint32_t uid);

// A decimal id of at most 32 bits; anything else fails.
Result<uint32_t> ParseId(std::string_view text);

struct UserIds {
    uint32_t uid = 0;
    uint32_t gid = 0;  // 0 when err is set, whatever was found
    Err err;
};
// An empty group selects the user's primary group. On failure the ids found
// up to that point are kept: none after a failed user, the user id after a
// failed group.
UserIds ResolveUserIds(const std::string& user, const std::string& group, const UserLookup& lookupUser,
                       const GroupLookup& lookupGroup);
UserIds GetUserIds(const std::string& user, const std::string& group);

}  // namespace halvorine
