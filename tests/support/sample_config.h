// A small configuration in two files, the main one including the other with
// a comment beside it, as the configuration readers' tests use it.
#pragma once

namespace halvorine::test {

inline constexpr const char* kSampleConfig =
    "{\n"
    "  // who runs the tunnels\n"
    "  \"user\": \"ops\",\n"
    "  %tunnels.json\n"
    "}\n";
inline constexpr const char* kSampleTunnels =
    "  \"tunnels\": [\n"
    "    {\"listen\": {\"address\": \"127.0.0.1\", \"port\": 8443},\n"
    "     \"connect\": {\"address\": \"10.0.0.1\", \"port\": 80}}\n"
    "  ]\n";

}  // namespace halvorine::test
