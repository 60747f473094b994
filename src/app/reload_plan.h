// What halvorinectl makes of the daemon's status reply, kept pure: the
// addresses it must bind for a reload, and the lines it prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_message.h"
#include "config/record.h"

namespace halvorine {

struct BindPlan {
    // Each listening address and port of the record that the daemon does
    // not listen on, once, in record order; tunnels names the first tunnel of each.
    std::vector<ListenerItem> listeners;
    std::vector<std::string> tunnels;
    bool metrics = false;  // the record's metrics address is not the one served
};

BindPlan AddressesToBind(const Config& config, const StatusReply& status);

// Whether the daemon listens on port at an address other than address: a
// new listener that collides with it is a swap that leaves a gap.
bool ListensOnPortElsewhere(const StatusReply& status, const std::string& address, int32_t port);

// A text of the daemon's reply as one line of the terminal: each control
// character, C0 or C1, is written as an escape ("\n", "\x1b", "\u009b");
// everything else stays as it is.
std::string OneLine(std::string_view text);

// The status command's lines, each ending in a line feed; times in UTC.
std::string StatusText(const StatusReply& status);

// One line for each tunnel the reload keeps, changes, adds or removes.
std::string ChangesText(const std::vector<TunnelChangeItem>& changes);

}  // namespace halvorine
