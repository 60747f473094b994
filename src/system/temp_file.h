// The private temporary file that carries the resolved record to the daemon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace halvorine {

struct TempFileResult {
    std::string path;  // empty when nothing was created
    Err err;
};

// A new file in TMPDIR (or /tmp) named prefix and random digits, holding data,
// with mode perm and owner uid:gid. After a failure past the creation the path
// comes back with the error, so that the caller can remove the file.
TempFileResult CreateTempByData(std::string_view data, mode_t perm, uint32_t uid, uint32_t gid,
                                std::string_view prefix);

// Removes path when, cleaned lexically, it lies under the temporary
// directory; otherwise removes nothing and reports no error.
Err DeleteTempFiles(const std::string& path);

}  // namespace halvorine
