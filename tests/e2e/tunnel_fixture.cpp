/*
 * Turns tunnel descriptions into a JSON configuration, writes it to a temporary directory and
 * launches the daemon on it. The same descriptions also give the labels that tests search for in
 * the daemon's messages, and the start of its expected output is taken from a run of the binary
 * itself.
 */
#include "e2e/tunnel_fixture.h"

#include <nlohmann/json.hpp>

namespace halvorine::test {

std::string TunnelSpec::label() const {
    return "<" + listenAddr + ":" + std::to_string(listenPort) + " -> " + connectAddr + ":" +
           std::to_string(connectPort) + ">";
}

std::string TunnelConfig(const std::vector<TunnelSpec>& tunnels) {
    // Starting from array() makes an empty list come out as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& t : tunnels) {
        list.push_back({{"listen", {{"address", t.listenAddr}, {"port", t.listenPort}}},
                        {"connect", {{"address", t.connectAddr}, {"port", t.connectPort}, {"timeout", t.timeout}}}});
    }
    return nlohmann::json{{"tunnels", list}}.dump(1);
}

std::string RunModePrelude(bool mono) {
    // --version ends with the line feed of every road that returns to main.
    std::string version = RunHalvorine(mono ? std::vector<std::string>{"--version", "--mono"}
                                            : std::vector<std::string>{"--version"})
                              .out;
    // Takes off one character, so an earlier line feed stays.
    return version.substr(0, version.size() - 1);
}

std::unique_ptr<DaemonProcess> StartTunnels(const TempDir& dir, const std::vector<TunnelSpec>& tunnels,
                                            const std::vector<std::string>& options) {
    // Shared by all calls, so two daemons started in one directory get separate files,
    // tunnels-1.json and tunnels-2.json.
    static int serial = 0;
    std::string path = dir.write("tunnels-" + std::to_string(++serial) + ".json", TunnelConfig(tunnels));
    std::vector<std::string> args{"--foreground", "--config", path};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<DaemonProcess>(args);
}

}  // namespace halvorine::test
