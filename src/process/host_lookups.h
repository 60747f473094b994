// Lookups on the host: the program's own file and directory, the home
// directory, and the numeric ids of a user and group.
#pragma once

#include <cstdint>
#include <string>

#include "process/error.h"

namespace halvorine {

// Argument 0 of the command line, as the process was started.
void SetProgramName(std::string argv0);
const std::string& ProgramName();

// Argument 0 resolved as a shell resolves a command, absolute and cleaned.
Result<std::string> ExecPath();
// The directory part of ExecPath.
Result<std::string> ExecDir();
Result<std::string> HomeDir();

struct UserIds {
    uint32_t uid = 0;
    uint32_t gid = 0;
    Err err;
};
// By name only; an empty group selects the user's primary group.
UserIds GetUserIds(const std::string& user, const std::string& group);

}  // namespace halvorine
