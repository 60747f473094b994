// The private temporary file that carries the resolved record to the daemon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "process/error.h"

namespace halvorine {

struct TempFileResult {
    std::string path;  // empty when nothing was created
    Err err;
};

TempFileResult CreateTempByData(std::string_view data, mode_t perm, uint32_t uid, uint32_t gid,
                                std::string_view prefix);

// Removes path when it lies in the temporary directory; otherwise nothing.
Err DeleteTempFiles(const std::string& path);

}  // namespace halvorine
