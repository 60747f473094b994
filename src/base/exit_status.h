// The exit statuses of the process. The numbers are part of the interface:
// scripts and service managers tell failures apart by them.
#pragma once

namespace halvorine {

enum class ExitStatus : int {
    Success = 0,      // every normal end, also after a signal and after the -h listing
    Misuse = 1,       // the command line asks for something it cannot have
    Unusable = 2,     // an option that does not parse, no configuration found,
                      // credentials or tunnel settings that cannot be used
    Unreadable = 3,   // a configuration that cannot be read or shown
    HostFailure = 4,  // the host or the start of a process failed, or no tunnel listens
    NoDaemon = 5,     // the control program found no daemon that answers
    Refused = 6,      // the daemon refused a reload or could not finish it
};

}  // namespace halvorine
