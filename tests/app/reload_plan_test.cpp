/*
 * Checks the decisions and texts of a reload from the client's side. A configuration is compared
 * with the daemon's status reply to find which addresses must be newly bound, and the reply and
 * the list of changes are turned into lines for the terminal. Small builders make both inputs, so
 * no daemon or socket is needed. The reply's strings come from another process, so the last tests
 * follow them through escaping into the finished text.
 */
#include "app/reload_plan.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvorine {
namespace {

// The connecting side is the same for every tunnel, so the cases differ by their listening address
// and port alone.
Tunnel tunnel(std::string addr, int32_t port) {
    Tunnel t;
    t.Listen.Addr = std::move(addr);
    t.Listen.Port = port;
    t.Connect.Addr = "127.0.0.1";
    t.Connect.Port = 9;
    return t;
}

Config config(std::vector<Tunnel> tunnels, std::optional<std::string> metrics = std::nullopt) {
    Config c;
    c.Tunnels = std::move(tunnels);
    c.Metrics = std::move(metrics);
    return c;
}

// Each item gives the tunnel's name, address, port, whether it listens and its open connections,
// in that order.
StatusReply serving(std::vector<TunnelStatusItem> tunnels, std::optional<std::string> metrics = std::nullopt) {
    StatusReply s;
    s.pid = 42;
    s.tunnels = std::move(tunnels);
    s.metrics = std::move(metrics);
    return s;
}

using Items = std::vector<ListenerItem>;

TEST(ReloadPlan, BindsOnlyTheAddressesTheDaemonDoesNotListenOn) {
    const struct {
        const char* name;
        Config config;
        StatusReply status;
        Items want;
        bool metrics;
    } cases[] = {
        {"all kept", config({tunnel("127.0.0.1", 8000), tunnel("", 8001)}),
         serving({{"a", "127.0.0.1", 8000, true, 3}, {"b", "", 8001, true, 0}}), {}, false},
        {"one added", config({tunnel("127.0.0.1", 8000), tunnel("127.0.0.1", 8002)}),
         serving({{"a", "127.0.0.1", 8000, true, 0}}), {{"127.0.0.1", 8002}}, false},
        // Matched by the record's text: the same host written otherwise is
        // another address, as the daemon matches it.
        {"other text", config({tunnel("localhost", 8000)}), serving({{"a", "127.0.0.1", 8000, true, 0}}),
         {{"localhost", 8000}}, false},
        // A tunnel the daemon failed to listen on is listened on afresh.
        {"not listening", config({tunnel("127.0.0.1", 8000)}), serving({{"a", "127.0.0.1", 8000, false, 0}}),
         {{"127.0.0.1", 8000}}, false},
        {"twice in the record", config({tunnel("127.0.0.1", 8003), tunnel("127.0.0.1", 8003)}), serving({}),
         {{"127.0.0.1", 8003}}, false},
        {"metrics new", config({}, "127.0.0.1:9100"), serving({}), {}, true},
        {"metrics served", config({}, "127.0.0.1:9100"), serving({}, "127.0.0.1:9100"), {}, false},
        {"metrics moved", config({}, "127.0.0.1:9101"), serving({}, "127.0.0.1:9100"), {}, true},
        {"metrics dropped", config({}), serving({}, "127.0.0.1:9100"), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BindPlan plan = AddressesToBind(c.config, c.status);
        // An address named twice in the configuration appears here once, since a second bind to it
        // would collide with the first.
        EXPECT_EQ(plan.listeners, c.want);
        // The two lists run in parallel: tunnels[i] names the tunnel that listeners[i] is for, so
        // they must grow together.
        EXPECT_EQ(plan.tunnels.size(), plan.listeners.size());
        // True only when the configuration names a metrics address the daemon does not already
        // serve. Dropping metrics needs no bind, so that case stays false.
        EXPECT_EQ(plan.metrics, c.metrics);
    }
}

TEST(ReloadPlan, NamesTheFirstTunnelOfEachAddressToBind) {
    // The expected names come from tunnels built afresh, so Name() must depend on nothing but the
    // settings. The order is that of the configuration.
    BindPlan plan = AddressesToBind(config({tunnel("127.0.0.1", 8003), tunnel("::1", 8004)}), serving({}));
    EXPECT_EQ(plan.tunnels, (std::vector<std::string>{tunnel("127.0.0.1", 8003).Name(), tunnel("::1", 8004).Name()}));
}

TEST(ReloadPlan, ASwapIsTheSamePortListenedOnAtAnotherAddress) {
    StatusReply status = serving({{"a", "", 443, true, 0}, {"b", "127.0.0.1", 8443, true, 0},
                                  {"c", "127.0.0.2", 9443, false, 0}});
    EXPECT_TRUE(ListensOnPortElsewhere(status, "127.0.0.1", 443));
    EXPECT_TRUE(ListensOnPortElsewhere(status, "", 8443));
    EXPECT_FALSE(ListensOnPortElsewhere(status, "", 443));
    EXPECT_FALSE(ListensOnPortElsewhere(status, "127.0.0.1", 444));
    EXPECT_FALSE(ListensOnPortElsewhere(status, "", 9443));  // not listening
}

TEST(ReloadPlan, StatusTextTellsEveryField) {
    StatusReply status = serving({{"<:443 -> b:80>", "", 443, true, 1}, {"<[::1]:80 -> b:80>", "::1", 80, false, 12}},
                                 "127.0.0.1:9100");
    status.version = "1.1";
    status.openssl = "OpenSSL 3.0.11 19 Sep 2023";
    status.started = 1700000000;
    status.generation = 1;
    // The whole text is compared, which pins the order of the lines. It also covers 1 connection
    // against 12 connections, an empty host shown as :443, and an IPv6 host in brackets.
    EXPECT_EQ(StatusText(status),
              "Halvorine PID: 42\n"
              "Version: 1.1 (OpenSSL 3.0.11 19 Sep 2023)\n"
              "Started: 2023-11-14 22:13:20 UTC\n"
              "Last reload: never\n"
              "Configuration generation: 1\n"
              "Metrics: 127.0.0.1:9100\n"
              "Tunnel <:443 -> b:80>: :443, listening, 1 connection open\n"
              "Tunnel <[::1]:80 -> b:80>: [::1]:80, not listening, 12 connections open\n");
    // 3600 seconds after the start, so the clock time moves from 22:13:20 to 23:13:20 on the same
    // day.
    status.reloaded = 1700003600;
    status.generation = 7;
    status.metrics.reset();
    std::string text = StatusText(status);
    EXPECT_NE(text.find("Last reload: 2023-11-14 23:13:20 UTC\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Configuration generation: 7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Metrics: not served\n"), std::string::npos) << text;
}

// The daemon's texts reach the terminal: none may end a line or colour it.
TEST(ReloadPlan, TextsOfTheReplyStayOnTheirLine) {
    EXPECT_EQ(OneLine("plain <a:1 -> b:2>"), "plain <a:1 -> b:2>");
    EXPECT_EQ(OneLine("two\nlines\r\x1b[31mred\x7f"), "two\\nlines\\r\\x1b[31mred\\x7f");
    EXPECT_EQ(OneLine(""), "");
    // Quotes and backslashes pass unchanged, so the result is meant for reading and cannot be
    // turned back into the original.
    EXPECT_EQ(OneLine("user \"root\" \\ caf\xc3\xa9"), "user \"root\" \\ caf\xc3\xa9");
    // U+009B is a C1 control that some terminals obey like ESC [, so it is escaped although it is
    // valid UTF-8. U+00A0, the first code point after that block, is kept.
    EXPECT_EQ(OneLine("\t\x01\xc2\x9b" "2J\xc2\xa0"), "\\t\\x01\\u009b2J\xc2\xa0");
    EXPECT_EQ(OneLine("cut \xc2"), "cut \xc2");
    EXPECT_EQ(ChangesText({{"a\nb", TunnelChange::Kept}}), "Tunnel a\\nb: kept.\n");
    StatusReply status = serving({{"t\x1b[2J", "h\n", 1, true, 0}}, "m\n");
    status.version = "1.1\n";
    std::string text = StatusText(status);
    // Six fixed lines and one tunnel make 7. Version, address and metrics each carry a line feed,
    // so with none of them escaped the count would be 10.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(ReloadPlan, ChangesTextHasALineForEachTunnel) {
    EXPECT_EQ(ChangesText({{"a", TunnelChange::Kept}, {"b", TunnelChange::Changed}, {"c", TunnelChange::Added},
                           {"d", TunnelChange::Removed}}),
              "Tunnel a: kept.\nTunnel b: changed.\nTunnel c: added.\nTunnel d: removed.\n");
    EXPECT_EQ(ChangesText({}), "");
}

}  // namespace
}  // namespace halvorine
