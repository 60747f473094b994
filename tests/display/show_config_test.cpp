#include "display/show_config.h"

#include <gtest/gtest.h>

#include <string>

#include "base/options.h"
#include "config/read_config.h"
#include "support/run_binary.h"

namespace halvorine {
namespace {

// Gives tunnel 0 only listen certificates and tunnel 1 only connect certificates, and leaves the
// other lists absent rather than empty. The pass phrases are an empty string, two spaces, and a
// tab followed by a no-break space (the bytes C2 A0). The tests rely on all of them counting as
// blank, so a printable character added here would break them.
WrittenConfig twoTunnels() {
    WrittenConfig c;
    c.User = "nobody";
    // Builds two default tunnels inside the optional list; indexing them below needs the list to
    // exist first.
    c.Tunnels.emplace(2);
    (*c.Tunnels)[0].Listen.Certs = std::vector<WrittenCertKeyPair>{{"a.pem", "a.key", ""}, {"b.pem", "b.key", "  "}};
    (*c.Tunnels)[1].Connect.Certs = std::vector<WrittenCertKeyPair>{{"c.pem", "c.key", "\t\xC2\xA0"}};
    return c;
}

TEST(ShowConfig, AbsentListsOfEveryTunnelBecomeEmpty) {
    WrittenConfig c = twoTunnels();
    (*c.Tunnels)[1].Listen.CACerts = std::vector<std::string>{"ca.pem"};
    // Must fill in the absent lists and leave the present ones alone: the two certificates of
    // tunnel 0 and the CA file set above have to survive.
    fillEmptyLists(c);
    for (const WrittenTunnel& t : *c.Tunnels) {
        // A fatal check, because the lines below dereference these lists and absent ones must not
        // be reached.
        ASSERT_TRUE(t.Listen.Certs && t.Listen.CACerts && t.Connect.Certs && t.Connect.CACerts);
    }
    EXPECT_EQ((*c.Tunnels)[0].Listen.Certs->size(), 2u);
    EXPECT_EQ(*(*c.Tunnels)[1].Listen.CACerts, std::vector<std::string>{"ca.pem"});
    EXPECT_TRUE((*c.Tunnels)[0].Connect.Certs->empty());

    // The tunnel list itself is not filled in. Absent stays absent, which the display writes as
    // null, while a present but empty list is written as [].
    WrittenConfig none;
    fillEmptyLists(none);
    EXPECT_FALSE(none.Tunnels);
}

TEST(ShowConfig, BlankPassPhrasesAreNoPassPhrases) {
    WrittenConfig c = twoTunnels();
    // Every pass phrase in the fixture is blank, so the answer is no. The no-break space in tunnel
    // 1 makes this more than a check for ASCII blanks.
    EXPECT_FALSE(hasPassphrase(c));
    (*c.Tunnels)[1].Connect.Certs->at(0).Passphrase = " x ";
    EXPECT_TRUE(hasPassphrase(c));
    WrittenConfig listenSide = twoTunnels();
    // The printable pass phrase above was on a connect certificate. This one is on a listen
    // certificate of a fresh configuration, so a search that covered only one side would fail one
    // of the two checks.
    listenSide.Tunnels->at(0).Listen.Certs->at(0).Passphrase = "x";
    EXPECT_TRUE(hasPassphrase(listenSide));
    // With no tunnel list at all the search must answer no instead of dereferencing it.
    EXPECT_FALSE(hasPassphrase(WrittenConfig{}));
}

TEST(ShowConfig, MaskCountsBytesBeforeTrimming) {
    WrittenConfig c = twoTunnels();
    // Four bytes with the blanks around the letters, so the mask is four stars. Trimming only
    // decides whether there is a pass phrase to hide; it does not shorten the mask.
    c.Tunnels->at(0).Listen.Certs->at(0).Passphrase = " ab ";
    // Two bytes for the accented letter and three for the signs give five stars. Counting
    // characters would give four, and counting the signs in an escaped JSON form would give far
    // more.
    c.Tunnels->at(1).Connect.Certs->push_back({"d.pem", "d.key", "\xC3\xA9&<>"});
    maskPassphrases(c);
    EXPECT_EQ(c.Tunnels->at(0).Listen.Certs->at(0).Passphrase, "****");
    // Blank pass phrases are left exactly as written, not turned into stars or cut to nothing.
    EXPECT_EQ(c.Tunnels->at(0).Listen.Certs->at(1).Passphrase, "  ");
    EXPECT_EQ(c.Tunnels->at(1).Connect.Certs->at(0).Passphrase, "\t\xC2\xA0");
    EXPECT_EQ(c.Tunnels->at(1).Connect.Certs->at(1).Passphrase, "*****");
    EXPECT_EQ(c.Tunnels->at(0).Listen.Certs->at(0).CertFile, "a.pem");
}

TEST(ShowConfig, PlainDisplayIsHeaderAndIndentedJson) {
    WrittenConfig c;
    c.Group = "a&b<c>";
    std::string out = configDisplay(c, "/etc/x%d.json", true);
    EXPECT_EQ(out,
              "Configuration file: /etc/x%d.json\n"
              "{\n"
              "    \"user\": \"\",\n"
              "    \"group\": \"a&b<c>\",\n"
              "    \"tunnels\": null\n"
              "}\n");
}

TEST(ShowConfig, ColouredDisplayHasColouredHeaderAndEndsWithEmptyLine) {
    WrittenConfig c;
    std::string out = configDisplay(c, "x.json", false);
    // Key, colon, value and comma each carry their own escapes, and the indentation lies inside
    // the key's colour. Moving a blank across an escape would look the same on a terminal and
    // still fail here.
    EXPECT_TRUE(out.starts_with("\033[1;1mConfiguration file: \033[0m\033[38;5;19mx.json\033[0m\n"
                                "\033[35;1m{\033[0m\n"
                                "\033[34m    \"user\"\033[31;1m: \033[0m\033[38;5;33m\"\"\033[0m\033[31;1m,\033[0m\n"))
        << out;
    // The coloured form ends with one line feed more than the plain form, whose text stops after
    // the closing brace's own.
    EXPECT_TRUE(out.ends_with("\033[35;1m}\033[0m\n\n")) << out;
}

// A key that is shown only when set: after the other listen keys, indented
// and coloured as they are.
TEST(ShowConfig, HandshakeTimeoutIsTheLastListenKeyWhenSet) {
    WrittenConfig c;
    c.Tunnels.emplace(1);
    (*c.Tunnels)[0].Listen.Port = 443;
    // Without this the absent certificate and CA lists would not be the empty lists that the
    // expected text shows as [].
    fillEmptyLists(c);
    const std::string unset = configDisplay(c, "x.json", true);
    // The key is left out altogether when unset; it is not shown as 0, unlike the connect side's
    // port and timeout.
    EXPECT_EQ(unset.find("handshake"), std::string::npos);
    (*c.Tunnels)[0].Listen.HandshakeTimeout = 30;
    EXPECT_EQ(configDisplay(c, "x.json", true),
              "Configuration file: x.json\n"
              "{\n"
              "    \"user\": \"\",\n"
              "    \"group\": \"\",\n"
              "    \"tunnels\": [\n"
              "        {\n"
              "            \"listen\": {\n"
              "                \"address\": \"\",\n"
              "                \"port\": 443,\n"
              "                \"certs\": [],\n"
              "                \"client-auth\": \"\",\n"
              "                \"client-verify\": \"\",\n"
              "                \"ca\": [],\n"
              "                \"custom\": \"\",\n"
              "                \"handshake-timeout\": 30\n"
              "            },\n"
              "            \"connect\": {\n"
              "                \"address\": \"\",\n"
              "                \"port\": 0,\n"
              "                \"timeout\": 0,\n"
              "                \"tls\": false,\n"
              "                \"server-name\": \"\",\n"
              "                \"certs\": [],\n"
              "                \"server-verify\": \"\",\n"
              "                \"ca\": [],\n"
              "                \"custom\": \"\"\n"
              "            }\n"
              "        }\n"
              "    ]\n"
              "}\n");
    // Once the timeout follows it, "custom" gains a coloured comma. The last key keeps the comma's
    // pair of escapes with nothing between them, and the number has a colour different from that
    // of strings.
    const std::string coloured = configDisplay(c, "x.json", false);
    EXPECT_NE(coloured.find("\033[34m                \"custom\"\033[31;1m: \033[0m\033[38;5;33m\"\"\033[0m"
                            "\033[31;1m,\033[0m\n"
                            "\033[34m                \"handshake-timeout\"\033[31;1m: \033[0m\033[38;5;205m30\033[0m"
                            "\033[31;1m\033[0m\n"),
              std::string::npos)
        << coloured;
}

// The connection bounds, when set: max-connections after the other listen
// keys, idle-timeout after the connect side, each as the tunnel's numbers
// are shown.
TEST(ShowConfig, ConnectionBoundsAreShownWhereTheyBelongWhenSet) {
    WrittenConfig c;
    c.Tunnels.emplace(2);
    (*c.Tunnels)[0].Listen.Port = 443;
    (*c.Tunnels)[1].Listen.Port = 444;
    fillEmptyLists(c);
    const std::string unset = configDisplay(c, "x.json", true);
    EXPECT_EQ(unset.find("max-connections"), std::string::npos);
    EXPECT_EQ(unset.find("idle-timeout"), std::string::npos);
    (*c.Tunnels)[0].Listen.MaxConnections = 512;
    (*c.Tunnels)[0].IdleTimeout = 300;
    const std::string shown = configDisplay(c, "x.json", true);
    EXPECT_NE(shown.find("                \"custom\": \"\",\n"
                         "                \"max-connections\": 512\n"
                         "            },\n"
                         "            \"connect\": {\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("                \"custom\": \"\"\n"
                         "            },\n"
                         "            \"idle-timeout\": 300\n"
                         "        },\n"
                         "        {\n"
                         "            \"listen\": {\n"
                         "                \"address\": \"\",\n"
                         "                \"port\": 444,\n"),
              std::string::npos)
        << shown;
    // The other tunnel is shown as it was.
    EXPECT_TRUE(shown.ends_with(unset.substr(unset.find("\"port\": 444")))) << shown;
    const std::string coloured = configDisplay(c, "x.json", false);
    EXPECT_NE(coloured.find("\033[34m            \"idle-timeout\"\033[31;1m: \033[0m\033[38;5;205m300\033[0m"),
              std::string::npos)
        << coloured;
}

// Each side's proxy-protocol, when set, after the other keys of its side,
// indented and coloured as they are.
TEST(ShowConfig, ProxyProtocolIsTheLastKeyOfItsSideWhenSet) {
    WrittenConfig c;
    c.Tunnels.emplace(1);
    (*c.Tunnels)[0].Listen.Port = 443;
    fillEmptyLists(c);
    EXPECT_EQ(configDisplay(c, "x.json", true).find("proxy"), std::string::npos);
    (*c.Tunnels)[0].Listen.ProxyProtocol = true;
    (*c.Tunnels)[0].Connect.ProxyProtocol = 2;
    const std::string plain = configDisplay(c, "x.json", true);
    EXPECT_NE(plain.find("                \"custom\": \"\",\n"
                         "                \"proxy-protocol\": true\n"
                         "            },\n"
                         "            \"connect\": {\n"),
              std::string::npos)
        << plain;
    EXPECT_NE(plain.find("                \"custom\": \"\",\n"
                         "                \"proxy-protocol\": 2\n"
                         "            }\n"
                         "        }\n"),
              std::string::npos)
        << plain;
    const std::string coloured = configDisplay(c, "x.json", false);
    for (const char* line : {"\033[34m                \"proxy-protocol\"\033[31;1m: \033[0m\033[32mtrue\033[0m"
                             "\033[31;1m\033[0m\n\033[35;1m            }\033[31;1m,\033[0m\n",
                             "\033[34m                \"proxy-protocol\"\033[31;1m: \033[0m\033[38;5;205m2\033[0m"
                             "\033[31;1m\033[0m\n\033[35;1m            }\033[0m\n"}) {
        EXPECT_NE(coloured.find(std::string("\033[38;5;33m\"\"\033[0m\033[31;1m,\033[0m\n") + line), std::string::npos)
            << coloured;
    }
}

// After the tunnels, as the last key, only when set.
TEST(ShowConfig, LogIsTheLastKeyWhenSet) {
    WrittenConfig c;
    c.Log = "connections";
    EXPECT_EQ(configDisplay(c, "x.json", true),
              "Configuration file: x.json\n"
              "{\n"
              "    \"user\": \"\",\n"
              "    \"group\": \"\",\n"
              "    \"tunnels\": null,\n"
              "    \"log\": \"connections\"\n"
              "}\n");
    const std::string coloured = configDisplay(c, "x.json", false);
    EXPECT_NE(coloured.find("\033[34m    \"log\"\033[31;1m: \033[0m\033[38;5;33m\"connections\"\033[0m"),
              std::string::npos)
        << coloured;
}

// Shown only when set, after the tunnels, indented and coloured as the other
// top-level keys are.
TEST(ShowConfig, MetricsIsTheLastTopLevelKeyWhenSet) {
    WrittenConfig c;
    // An empty but present list, so the key before "metrics" is shown as [] and not as null.
    c.Tunnels.emplace();
    EXPECT_EQ(configDisplay(c, "x.json", true).find("metrics"), std::string::npos);
    c.Metrics = "127.0.0.1:9100";
    EXPECT_EQ(configDisplay(c, "x.json", true),
              "Configuration file: x.json\n"
              "{\n"
              "    \"user\": \"\",\n"
              "    \"group\": \"\",\n"
              "    \"tunnels\": [],\n"
              "    \"metrics\": \"127.0.0.1:9100\"\n"
              "}\n");
    const std::string coloured = configDisplay(c, "x.json", false);
    EXPECT_NE(coloured.find("\033[34m    \"tunnels\"\033[31;1m: \033[0m\033[35;1m[]\033[0m\033[31;1m,\033[0m\n"
                            "\033[34m    \"metrics\"\033[31;1m: \033[0m\033[38;5;33m\"127.0.0.1:9100\"\033[0m"
                            "\033[31;1m\033[0m\n"
                            "\033[35;1m}\033[0m\n"),
              std::string::npos)
        << coloured;
}

TEST(ShowConfig, ControlAndDrainLimitFollowTheMetricsWhenSet) {
    WrittenConfig c;
    c.Tunnels.emplace();
    c.Control = "/run/h.sock";
    c.DrainLimit = 60;
    EXPECT_EQ(configDisplay(c, "x.json", true),
              "Configuration file: x.json\n"
              "{\n"
              "    \"user\": \"\",\n"
              "    \"group\": \"\",\n"
              "    \"tunnels\": [],\n"
              "    \"control\": \"/run/h.sock\",\n"
              "    \"drain-limit\": 60\n"
              "}\n");
}

// The file was read once already when the display reads it again; whatever
// fails the second time ends the run with status 3 and names the file.
class ShowConfigAbort : public testing::Test {
protected:
    // The display hands its abort up; the dispatcher makes it.
    static void show(const std::string& configFile) {
        // When showConfig reports nothing, this function returns. The exit checks below then fail,
        // because they need the statement to end the process.
        if (std::optional<AbortReport> failed = showConfig(configFile)) Abort(*failed, options.Mono);
    }

    // Plain text keeps escapes out of the expected patterns. The options are global, so TearDown
    // puts the defaults back for the tests that follow.
    void SetUp() override { options.Mono = true; }
    void TearDown() override { options = Options{}; }
    test::TempDir dir;
};

TEST_F(ShowConfigAbort, UnreadableFile) {
    const std::string configFile = dir.path() + "/gone.json";
    // The pattern is a regular expression anchored at both ends, so nothing else may stand on
    // standard error. Full stops of the message are escaped; those inside the inserted path are
    // not and match any character, themselves included.
    EXPECT_EXIT(show(configFile), testing::ExitedWithCode(3),
                "^ABORTED: Failed to read configuration file: " + configFile + "\\.\n" +
                    "         Error: open " + configFile + ": no such file or directory\\.\n$");
}

TEST_F(ShowConfigAbort, PreprocessorError) {
    const std::string configFile = dir.write("bad.json", "{\n\"user\": \"x\"\n\"group\": \"y\"\n}\n");
    EXPECT_EXIT(show(configFile), testing::ExitedWithCode(3),
                "^ABORTED: Failed to preprocess configuration file: " + configFile + "\\.\n" +
                    "         Error: Invalid quotatine mark \\(\"\\) in line 3 of file " + configFile + "\\.\n$");
}

TEST_F(ShowConfigAbort, DecoderError) {
    const std::string configFile =
        dir.write("bad.json", "{\"tunnels\": [{\"listen\": {\"port\": \"443\"}}]}\n");
    // Line and column count from 1: column 34 is the opening quotation mark of "443", the value
    // and not its key. The field is named by its path, with the tunnel's index in brackets.
    EXPECT_EXIT(show(configFile), testing::ExitedWithCode(3),
                "^ABORTED: Failed to parse configuration file: " + configFile + "\\.\n" +
                    "         Error: json: cannot unmarshal string into field tunnels\\[0\\]\\.listen\\.port of type "
                    "integer in line 1, column 34 of file " + configFile + "\\.\n$");
}

}  // namespace
}  // namespace halvorine
