// Placeholder for operations that have not landed yet: an abort, never a
// success. Removed once every operation exists.
#pragma once

#include "process/options.h"
#include "process/report.h"

namespace halvorine {

[[noreturn]] inline void NotBuiltYet(const char* what) {
    Abort(4, options.Mono, "%s is not built yet.", {what});
}

}  // namespace halvorine
