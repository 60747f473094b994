/*
 * Covers the decisions of a takeover, in which a new daemon process replaces the running one.
 * WhyTakeover picks a single cause from the running daemon, the installed program and two facts
 * found beforehand; AnotherBuild supplies one of these by comparing files, and TakeoverText words
 * the cause for the user. The remaining tests deal with the listening sockets handed on: the
 * addresses a tunnel may be bound to are worked out first, then each socket is checked against
 * them. Everything runs on plain values, with no process started and no socket opened.
 */
#include "app/takeover_plan.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace halvorine {
namespace {

// Leaves the other fields of the reply at their defaults, since the cause depends on the version
// and OpenSSL texts alone.
StatusReply running(std::string version, std::string openssl) {
    StatusReply s;
    s.pid = 42;
    s.version = std::move(version);
    s.openssl = std::move(openssl);
    return s;
}

TEST(TakeoverPlan, TakesOverWhenTheProcessItselfMustChange) {
    const ProgramBuild installed{"1.2", "OpenSSL 3.0.15 3 Sep 2024", "/usr/sbin/halvorine"};
    // Equal to the installed build in both texts, so in cases that use it the cause must come from
    // one of the three flags.
    const StatusReply same = running("1.2", "OpenSSL 3.0.15 3 Sep 2024");
    const struct {
        const char* name;
        bool asked;
        StatusReply daemon;
        bool accountChanges;
        bool anotherBuild;
        TakeoverCause want;
    } cases[] = {
        {"same build, same account", false, same, false, false, TakeoverCause::None},
        {"asked for", true, same, false, false, TakeoverCause::Asked},
        {"another version", false, running("1.1", "OpenSSL 3.0.15 3 Sep 2024"), false, false, TakeoverCause::Program},
        {"another OpenSSL", false, running("1.2", "OpenSSL 3.0.14 4 Jun 2024"), false, false, TakeoverCause::Program},
        {"another user or group", false, same, true, false, TakeoverCause::Account},
        {"another build of the same version", false, same, false, true, TakeoverCause::Build},
        {"another build, asked", true, same, false, true, TakeoverCause::Build},
        // The program is the stronger reason to tell, then the account.
        {"all, asked", true, running("1.1", "OpenSSL 3.0.15 3 Sep 2024"), true, true, TakeoverCause::Program},
        {"account and build", false, same, true, true, TakeoverCause::Account},
        {"a version written otherwise", false, running("1.2 ", "OpenSSL 3.0.15 3 Sep 2024"), false, false,
         TakeoverCause::Program},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // When several causes hold, the order is Program, Account, Build, Asked, then None. Asking
        // for a takeover of another build therefore gives Build. Versions are compared as text, so
        // a trailing space is enough for Program.
        EXPECT_EQ(WhyTakeover(c.asked, c.daemon, installed, c.accountChanges, c.anotherBuild), c.want);
    }
}

// The bytes are read only when the files differ: a copy of the same build
// is the same program, a file replaced by an upgrade is not.
TEST(TakeoverPlan, AnotherBuildIsAnotherFileWithOtherBytes) {
    const FileIdentity installed{2049, 1001};
    const struct {
        const char* name;
        // Both numbers must match for two files to be the same one: {2050, 1001} shares its second
        // number with the installed file and is still another file.
        std::optional<FileIdentity> daemon, installed;
        // Empty when the bytes could not be compared, which counts as another build. Where no read
        // is expected this is false, so an answer wrongly used would turn the result to true and
        // fail the case.
        std::optional<bool> sameBytes;
        bool bytesRead, want;
    } cases[] = {
        {"the installed file itself", installed, installed, false, false, false},
        {"a copy of it", FileIdentity{2049, 7}, installed, true, true, false},
        {"a copy on another device", FileIdentity{2050, 1001}, installed, true, true, false},
        {"a file replaced since", FileIdentity{2049, 7}, installed, false, true, true},
        {"another file that cannot be read", FileIdentity{2049, 7}, installed, std::nullopt, true, true},
        {"the daemon's file unknown", std::nullopt, installed, false, false, false},
        {"no installed program", FileIdentity{2049, 7}, std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set inside the callback, which shows whether AnotherBuild asked for the comparison at
        // all. An equal or unknown identity must settle the matter without it.
        bool read = false;
        EXPECT_EQ(AnotherBuild(c.daemon, c.installed, [&] {
                      read = true;
                      return c.sameBytes;
                  }),
                  c.want);
        EXPECT_EQ(read, c.bytesRead);
    }
}

TEST(TakeoverPlan, SaysWhyOnOneLine) {
    // The path is left empty because only the Build text names the program's file; that check
    // passes its own ProgramBuild.
    const ProgramBuild installed{"1.2", "OpenSSL 3.0.15", ""};
    StatusReply old = running("1.1", "OpenSSL 3.0.14");
    EXPECT_EQ(TakeoverText(TakeoverCause::Program, old, installed),
              "Takeover: the daemon runs 1.1 (OpenSSL 3.0.14), the installed program is 1.2 (OpenSSL 3.0.15).\n");
    EXPECT_EQ(TakeoverText(TakeoverCause::Asked, old, installed), "Takeover: a new daemon process takes over.\n");
    EXPECT_EQ(TakeoverText(TakeoverCause::Account, old, installed),
              "Takeover: the configured user or group is not the daemon's.\n");
    EXPECT_EQ(TakeoverText(TakeoverCause::Build, old, ProgramBuild{"1.2", "OpenSSL 3.0.15", "/usr/sbin/halvorine"}),
              "Takeover: the daemon runs another build than the installed program /usr/sbin/halvorine.\n");
    // No cause gives no text, not even a line feed, so the result can be printed without a test.
    EXPECT_EQ(TakeoverText(TakeoverCause::None, old, installed), "");
}

TEST(TakeoverPlan, AWildcardListensOnEitherFamilysWildcard) {
    // An empty host may have been bound as either wildcard, so both are accepted, IPv6 first, each
    // with the port of the second argument. A named host gives just the resolved address.
    EXPECT_EQ(ListenAddresses("", SocketAddress{0, "", 443}),
              (std::vector<SocketAddress>{{AF_INET6, "::", 443}, {AF_INET, "0.0.0.0", 443}}));
    EXPECT_EQ(ListenAddresses("localhost", SocketAddress{AF_INET, "127.0.0.1", 443}),
              (std::vector<SocketAddress>{{AF_INET, "127.0.0.1", 443}}));
}

// The checks have an order, which decides the message. A datagram socket does not listen either,
// yet its type is named; a missing socket has type 0, yet its family is named. So family comes
// before type, and type before listening.
TEST(TakeoverPlan, TakesOnlyAListeningStreamSocketOfTheTunnelsAddress) {
    const std::vector<SocketAddress> wanted{{AF_INET, "127.0.0.1", 8443}};
    // Plain fields, turned into the facts in the loop: g++ 12 at -O3 takes
    // the strings of a table of nested aggregates for uninitialised.
    const struct {
        const char* name;
        bool listening;
        int type;
        int family;
        const char* address;
        int32_t port;
        const char* error;  // empty: taken
    } cases[] = {
        {"the tunnel's socket", true, SOCK_STREAM, AF_INET, "127.0.0.1", 8443, ""},
        {"not listening", false, SOCK_STREAM, AF_INET, "127.0.0.1", 8443,
         "the socket handed for 127.0.0.1:8443 does not listen"},
        {"a datagram socket", false, SOCK_DGRAM, AF_INET, "127.0.0.1", 8443,
         "the socket handed for 127.0.0.1:8443 is no stream socket"},
        {"a Unix socket", true, SOCK_STREAM, AF_UNIX, "", 0,
         "the socket handed for 127.0.0.1:8443 is no IPv4 or IPv6 socket"},
        {"no socket at all", false, 0, 0, "", 0, "the socket handed for 127.0.0.1:8443 is no IPv4 or IPv6 socket"},
        {"another port", true, SOCK_STREAM, AF_INET, "127.0.0.1", 8444,
         "the socket handed for 127.0.0.1:8443 is bound to 127.0.0.1:8444"},
        {"another address", true, SOCK_STREAM, AF_INET, "0.0.0.0", 8443,
         "the socket handed for 127.0.0.1:8443 is bound to 0.0.0.0:8443"},
        {"another family", true, SOCK_STREAM, AF_INET6, "::ffff:127.0.0.1", 8443,
         "the socket handed for 127.0.0.1:8443 is bound to [::ffff:127.0.0.1]:8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for every case, so no field carries over from the one before.
        SocketFacts facts;
        facts.listening = c.listening;
        facts.type = c.type;
        facts.bound = SocketAddress{c.family, c.address, c.port};
        Err err = CheckHandedListener(facts, wanted, "127.0.0.1:8443");
        // Success is the absence of an error, turned into an empty string here to match the table.
        EXPECT_EQ(err ? err->text : "", c.error);
    }
}

}  // namespace
}  // namespace halvorine
