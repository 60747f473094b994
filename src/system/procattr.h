// Starting a program as another user: the identity of the daemon process.
#pragma once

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
};

// Starts program with argv (argument 0 included) under attr's identity, with
// this process's environment, working directory and descriptors 0 to 2 only.
// Returns once the program runs: a refused identity change or a failed exec
// comes back as the error. The caller may wait for the process or leave it.
Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& argv,
                           const ProcAttr& attr);

}  // namespace halvorine
