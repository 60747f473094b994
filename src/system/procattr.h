// Starting a program as another user: the identity of the daemon process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace halvorine {

struct ProcAttr {
    uint32_t uid = 0;
    uint32_t gid = 0;
    // Replace the supplementary groups by gid alone; only root may.
    bool onlyGroup = false;
    // Let go of the controlling terminal before the program runs. The
    // process stays in its session and process group and keeps descriptors
    // 0 to 2, but neither it nor anything that takes it over can type into
    // the terminal (TIOCSTI) of the shell it was started from.
    bool noTerminal = false;
    // Descriptors the program gets as 3, 4, ... in this order (at most
    // kMaxPassed), open across the exec; every other one above 2 is closed.
    std::vector<int> passed{};
};

inline constexpr std::size_t kMaxPassed = 8;

// Starts program with argv (argument 0 included) under attr's identity, with
// this process's environment, working directory and descriptors 0 to 2 only.
// Returns once the program runs: a refused identity change or a failed exec
// comes back as the error. The caller may wait for the process or leave it.
Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& argv,
                           const ProcAttr& attr);

// Keeps other processes of this process's own user from attaching to it or
// reading its memory (and makes no core file). Both a change of ids and an
// exec reset this, so it is called by the program that runs after them.
void ForbidTracing();

}  // namespace halvorine
