// Standard output and standard error, written with write(2) and no buffering
// of our own. Standard error goes through its one writer (StandardError()),
// which keeps the order of lines and, once the event loops run, never makes
// the caller wait; standard output is written at once, after what standard
// error was given before, so that the two keep their order.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/exit_status.h"
#include "base/stderr_writer.h"

namespace halvorine {

// Writes all of text to the descriptor, going on after an interrupted write
// and waiting out a full non-blocking one; a failure is returned with its
// errno and no text. The console's own writes ignore it: there is nowhere
// left to report it.
Err WriteAll(int fd, std::string_view text);
void WriteStdout(std::string_view text);
inline void WriteStderr(std::string text, LineKind kind = LineKind::Report) {
    StandardError().write(std::move(text), kind);
}

// Ends the process with status once standard error has written what it was
// given: no destructors, no atexit handlers, no other thread runs on.
[[noreturn]] void ExitNow(ExitStatus status);

}  // namespace halvorine
