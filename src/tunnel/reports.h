// How the engine reports: handed in by whoever starts it, so that the engine
// reads no process-wide option.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/report.h"
#include "base/stderr_writer.h"
#include "tunnel/connection_trace.h"

namespace halvorine {

// Small enough to pass by value, which a coroutine needs: a reference could
// outlive what it names before the task first runs.
struct Reports {
    bool mono = false;
    // Told of every connection's end; none: nothing is.
    ConnectionObserver* connections = nullptr;
    // The writer of standard error, whose dropped lines the metrics show;
    // none: no count is shown.
    const StderrWriter* output = nullptr;

    void warn(std::string_view format, FormatArgs args = {}, const Err& err = {}) const {
        Warn(mono, format, args, err);
    }
    void ended(const Tunnel& tunnel, const ConnectionTrace& trace, const SSL* clientTls) const {
        if (connections != nullptr) connections->ended(tunnel, trace, clientTls);
    }
};

}  // namespace halvorine
