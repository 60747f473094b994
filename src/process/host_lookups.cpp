/*
 * Keeps argument 0 in one file-local string, which SetProgramName replaces and ProgramName lends
 * out by reference; the four lookups end the process through NotBuiltYet.
 */
#include "process/host_lookups.h"

#include "process/not_built.h"

namespace halvorine {

namespace {
std::string programName;
}

void SetProgramName(std::string argv0) { programName = std::move(argv0); }
const std::string& ProgramName() { return programName; }

Result<std::string> ExecPath() { NotBuiltYet("ExecPath"); }
Result<std::string> ExecDir() { NotBuiltYet("ExecDir"); }
Result<std::string> HomeDir() { NotBuiltYet("HomeDir"); }
UserIds GetUserIds(const std::string&, const std::string&) { NotBuiltYet("GetUserIds"); }

}  // namespace halvorine
