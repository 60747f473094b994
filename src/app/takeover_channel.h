// The new daemon's end of a takeover: the socket pair halvorinectl starts it
// with, over which come the old daemon's listening sockets and state, and go
// its ready or failed. Until confirmed, the daemon lives only as long as the
// channel does.
#pragma once

#include <chrono>
#include <cstdint>

#include "app/control_message.h"
#include "app/control_socket.h"
#include "base/error.h"
#include "system/unique_fd.h"
#include "system/unix_socket.h"
#include "tunnel/takeover.h"

namespace halvorine {

// How long the sockets and the state may take to come, all of them.
inline constexpr std::chrono::seconds kTakeoverReceiveLimit{30};

// The descriptor kTakeoverFdVariable names, a connected Unix stream socket,
// made close-on-exec and non-blocking, the variable removed; none without
// the variable. A variable that names anything else ends the start
// (status 4): whoever set it waits for an answer that would never come.
UniqueFd TakeTakeoverChannel();

struct TakenOver {
    TakeoverStart start;  // the descriptors its own
    int64_t pid = 0;      // of the daemon handing over
};

// The sockets frames, then the state, as they come until deadline. Any
// frame out of turn, malformed, or whose descriptors do not match what it
// announces is an error, and every descriptor received is closed.
Result<TakenOver> ReceiveTakeover(int channel, SteadyTime deadline);

// The state as a new daemon takes it; the keys move out of state.
CarriedState CarriedOf(TakeoverState& state);
// The state an old daemon hands over; the keys move out of handover.
TakeoverState StateOf(CarriedState& carried, int64_t pid);

// One message, within a few seconds (the channel takes a small frame at
// once unless its reader is stuck).
Err SendTakeover(int channel, const TakeoverMessage& message);

}  // namespace halvorine
