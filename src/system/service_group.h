// A process's place under the service manager: its control group (the
// unified hierarchy's), which a process outside it can be moved into, and
// its open descriptors, which root can take a copy of. A takeover made from
// outside the service (a package's maintainer script) puts the new daemon
// where the old one is, so that the service manager follows it and its
// output goes on to the same journal.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"
#include "system/unique_fd.h"

namespace halvorine {

// The unified hierarchy's path in the text of /proc/PID/cgroup ("0::/a/b"
// gives "/a/b"); empty when the text has no such line.
std::string UnifiedGroupOf(std::string_view procCgroup);

// Whether group is a service unit's control group, as systemd names them.
bool IsServiceGroup(const std::string& group);

// The control group of process pid; empty when it cannot be told.
std::string ControlGroupOf(pid_t pid);

// Moves process pid into group of the unified hierarchy under
// /sys/fs/cgroup.
Err JoinControlGroup(pid_t pid, const std::string& group);

// A copy of descriptor fd of process pid, close-on-exec (root's, or the
// process's own user's).
Result<UniqueFd> DescriptorOf(pid_t pid, int fd);

}  // namespace halvorine
