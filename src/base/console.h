// Standard output and standard error, written with write(2) and no buffering
// of our own, so that a report is one write and nothing is left unflushed when
// the process ends with _exit.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/exit_status.h"

namespace halvorine {

// Writes all of text to the descriptor, going on after an interrupted write;
// a failure is returned with its errno and no text. The console's own writes
// ignore it: there is nowhere left to report it.
Err WriteAll(int fd, std::string_view text);
inline void WriteStdout(std::string_view text) { (void)WriteAll(1, text); }
inline void WriteStderr(std::string_view text) { (void)WriteAll(2, text); }

// Ends the process at once with status: no destructors, no atexit handlers,
// no other thread runs on.
[[noreturn]] void ExitNow(ExitStatus status);

}  // namespace halvorine
