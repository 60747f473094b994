// How the engine reports: handed in by whoever starts it, so that the engine
// reads no process-wide option.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/report.h"
#include "base/stderr_writer.h"
#include "tunnel/telemetry/connection_trace.h"

namespace halvorine {

// Where the engine's output goes besides its reports: made by whoever starts
// the engine, and lives as long as it.
struct OutputTargets {
    // Told of every connection's end; none: nothing is.
    ConnectionObserver* connections = nullptr;
    // The writer of standard error, whose dropped lines the metrics show;
    // none: they are not shown.
    const StderrWriter* errorOutput = nullptr;
    // Told, on the loop of its listening task, of each tunnel that listens
    // (or that a reload superseded while it was starting to); none: nobody
    // is.
    const std::function<void()>* listening = nullptr;
};

// Small enough to pass by value, which a coroutine needs: a reference could
// outlive what it names before the task first runs.
struct Reports {
    bool mono = false;
    const OutputTargets* targets = nullptr;

    void warn(std::string_view format, FormatArgs args = {}, const Err& err = {}) const {
        Warn(mono, format, args, err);
    }
    void ended(const Tunnel& tunnel, const ConnectionTrace& trace, const SSL* clientTls) const {
        if (targets != nullptr && targets->connections != nullptr) targets->connections->ended(tunnel, trace, clientTls);
    }
    void listening() const {
        if (targets != nullptr && targets->listening != nullptr) (*targets->listening)();
    }
    std::optional<DroppedLines> droppedLines() const {
        if (targets == nullptr || targets->errorOutput == nullptr) return std::nullopt;
        return targets->errorOutput->dropped();
    }
};

}  // namespace halvorine
