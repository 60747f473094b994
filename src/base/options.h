// The command line's nine options as one record, filled once at start-up by
// the option parser and only read afterwards.
#pragma once

#include <string>

namespace halvorine {

struct Options {
    bool Foreground = false;
    bool Daemon = false;
    bool ShowPid = false;
    bool ShowCfg = false;
    bool Passphrase = false;
    bool Help = false;
    bool Version = false;
    bool Mono = false;
    std::string Config;  // empty: not given
};

// The process-wide options, filled before main's dispatch and only read after.
extern Options options;

}  // namespace halvorine
