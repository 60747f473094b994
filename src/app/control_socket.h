// The control socket's way from the launcher to the daemon: the root
// launcher makes it before the hand-off, and the daemon process, which never
// opens the path, takes it as a descriptor named by an environment variable.
#pragma once

#include <string>
#include <string_view>

#include "system/unique_fd.h"

namespace halvorine {

inline constexpr const char* kControlFdVariable = "HALVORINE_CONTROL_FD";
// The daemon's end of the socket pair over which halvorinectl hands a daemon
// taking over its sockets and state.
inline constexpr const char* kTakeoverFdVariable = "HALVORINE_TAKEOVER_FD";

// The listening control socket of currentConfig, read from configFile. When
// the "control" key is set and its socket cannot be made, the start ends
// (status 4); when the default one cannot be, there is none and no word.
UniqueFd MakeControlSocket(const std::string& configFile);

// The descriptor kControlFdVariable names, when it is a listening Unix
// stream socket: made close-on-exec and non-blocking, the variable removed.
// None without the variable; a variable that names something else is warned
// of and its descriptor left alone.
UniqueFd TakeControlSocket();

}  // namespace halvorine
