// How the engine reports: handed in by whoever starts it, so that the engine
// reads no process-wide option.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/report.h"

namespace halvorine {

// Small enough to pass by value, which a coroutine needs: a reference could
// outlive what it names before the task first runs.
struct Reports {
    bool mono = false;

    void warn(std::string_view format, FormatArgs args = {}, const Err& err = {}) const {
        Warn(mono, format, args, err);
    }
};

}  // namespace halvorine
