/*
 * Checks how JSON text becomes a configuration record and how a record becomes JSON again.
 * Decoding tests feed small documents to DecodeConfig and look at the fields, the error text or
 * the list of unknown keys; encoding tests compare what EncodeConfig returns, in full or by a
 * piece that pins a key's place. Many cases run on both Config and WrittenConfig, so a key handled
 * in one form but not in the other is noticed. The rule behind much of it is that unset, zero and
 * empty are different states, which the round-trip test follows through both directions.
 */
#include "config/record_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "config/preprocess.h"

namespace halvorine {
namespace {

// Decodes a document that is expected to be good. A failure is recorded but does not stop the
// caller, which then gets the record as far as it was filled.
Config decoded(const std::string& json) {
    Config c;
    // An Err tests true when it holds an error, so EXPECT_FALSE on a DecodeConfig call means that
    // the decoding succeeded.
    Err err = DecodeConfig(json, c);
    EXPECT_FALSE(err) << err->text;
    return c;
}

// Capitals are varied at the top level, in the tunnel and in the listen object, because the match
// has to hold at each depth and not just for the outermost keys.
TEST(RecordDecoding, KeysMatchWithoutRegardToCase) {
    Config a = decoded(R"({"tunnels":[{"listen":{"address":"::","port":443}}]})");
    Config b = decoded(R"({"TUNNELS":[{"Listen":{"Address":"::","PORT":443}}]})");
    // Tunnels is optional and the lines below read through it, so both records must have it before
    // the test goes on.
    ASSERT_TRUE(a.Tunnels && b.Tunnels);
    EXPECT_EQ(b.Tunnels->at(0).Listen.Addr, "::");
    EXPECT_EQ(b.Tunnels->at(0).Listen.Port, 443);
    // The labels are built from the decoded addresses and ports, so equal names show that both
    // spellings filled the same fields.
    EXPECT_EQ(a.Tunnels->at(0).Name(), b.Tunnels->at(0).Name());
}

// "user" and "User" are one field, so the second value, "b", replaces "a". A null is no value:
// "group" keeps the "g" set before it. The unknown key is skipped together with its nested object
// and does not fail the decoding.
TEST(RecordDecoding, LaterDuplicateWinsAndNullLeavesFieldsAlone) {
    Config c = decoded(R"({"user":"a","User":"b","group":"g","group":null,"unknown":{"x":[1]}})");
    EXPECT_EQ(c.User, "b");
    EXPECT_EQ(c.Group, "g");
    EXPECT_FALSE(c.Tunnels);
}

// The second "listen" is decoded onto the first instead of replacing it, so port 1 survives an
// object that names just the address.
TEST(RecordDecoding, RepeatedObjectsMergeIntoEarlierMembers) {
    Config c = decoded(R"({"tunnels":[{"listen":{"port":1},"listen":{"address":"h"}}]})");
    EXPECT_EQ(c.Tunnels->at(0).Listen.Port, 1);
    EXPECT_EQ(c.Tunnels->at(0).Listen.Addr, "h");
}

// An empty list counts as given and decodes to a list of no entries. A null, like a key that is
// not there, leaves the optional list unset.
TEST(RecordDecoding, AbsentNullAndEmptyListsStayDistinct) {
    Config c = decoded(R"({"tunnels":[{"listen":{"certs":[],"ca":null}}]})");
    const TCPListen& l = c.Tunnels->at(0).Listen;
    ASSERT_TRUE(l.Certs);
    EXPECT_TRUE(l.Certs->empty());
    EXPECT_FALSE(l.CACerts);
    EXPECT_FALSE(l.CADatas);
}

// A top-level null is accepted like an empty object, and blanks around the document do no harm.
TEST(RecordDecoding, TopLevelNullAndEmptyObjectGiveAnEmptyRecord) {
    EXPECT_FALSE(decoded("null").Tunnels);
    EXPECT_FALSE(decoded("  {}  ").Tunnels);
}

TEST(RecordDecoding, WrongTypesFailNamingTheKey) {
    // mentions is a piece the error text must contain: for most cases the path of the key, for
    // some the number as it was written. 1e2 equals the integer 100 but is refused for its
    // exponent, and the message must show "1e2", not 100.
    struct Case {
        const char* json;
        const char* mentions;
    } cases[] = {
        {R"({"tunnels":[{"listen":{"port":80.5}}]})", "tunnels[0].listen.port"},
        {R"({"tunnels":[{"listen":{"port":"80"}}]})", "tunnels[0].listen.port"},
        {R"({"tunnels":[{"listen":{"port":2147483648}}]})", "2147483648"},
        {R"({"tunnels":[{"listen":{"port":-2147483649}}]})", "-2147483649"},
        {R"({"tunnels":[{"listen":{"port":1e2}}]})", "1e2"},
        {R"({"tunnels":[{},{"connect":{"tls":1}}]})", "tunnels[1].connect.tls"},
        {R"({"tunnels":{}})", "tunnels"},
        {R"({"tunnels":[{"listen":{"ca":[1]}}]})", "tunnels[0].listen.ca[0]"},
        {R"({"tunnels":[{"listen":{"handshake-timeout":2.5}}]})", "tunnels[0].listen.handshake-timeout"},
        {R"({"tunnels":[{"listen":{"handshake-timeout":"30"}}]})", "tunnels[0].listen.handshake-timeout"},
        {R"({"tunnels":[{"listen":{"proxy-protocol":1}}]})", "tunnels[0].listen.proxy-protocol"},
        {R"({"tunnels":[{"listen":{"proxy-protocol":"true"}}]})", "tunnels[0].listen.proxy-protocol"},
        {R"({"tunnels":[{"connect":{"proxy-protocol":true}}]})", "tunnels[0].connect.proxy-protocol"},
        {R"({"tunnels":[{"connect":{"proxy-protocol":"2"}}]})", "tunnels[0].connect.proxy-protocol"},
        {R"({"tunnels":[{"connect":{"proxy-protocol":1.5}}]})", "tunnels[0].connect.proxy-protocol"},
        {R"({"user":true})", "user"},
        {R"({"metrics":9100})", "field metrics of type string"},
        {R"({"metrics":["127.0.0.1:9100"]})", "field metrics of type string"},
        {R"([1])", "array"},
    };
    for (const auto& c : cases) {
        // A new record for each case keeps values from an earlier document out of this one.
        Config rec;
        Err err = DecodeConfig(c.json, rec);
        ASSERT_TRUE(err) << c.json;
        EXPECT_NE(err->text.find(c.mentions), std::string::npos) << err->text;
    }
}

// These are the ends of the 32-bit signed range; the type test refuses the numbers one step beyond
// them, 2147483648 and -2147483649. The decoder checks the type and not the meaning, so it takes a
// port that no socket could have.
TEST(RecordDecoding, IntegerRangeEdgesAreAccepted) {
    Config c = decoded(R"({"tunnels":[{"listen":{"port":2147483647},"connect":{"timeout":-2147483648}}]})");
    EXPECT_EQ(c.Tunnels->at(0).Listen.Port, 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest value cannot
    // be spelled as a negated int literal.
    EXPECT_EQ(c.Tunnels->at(0).Connect.Timeout, -2147483647 - 1);
}

TEST(RecordDecoding, HandshakeTimeoutIsSetByAnyIntegerAndLeftUnsetByNull) {
    // listen is the listen object alone; the loop wraps it in a document with one tunnel. The last
    // case sets 7 and then gives null, which must leave the 7 in place rather than clear it.
    struct Case {
        const char* listen;
        std::optional<int32_t> timeout;
    } cases[] = {
        {R"({"port":1})", std::nullopt},
        {R"({"handshake-timeout":null})", std::nullopt},
        {R"({"Handshake-Timeout":30})", 30},
        {R"({"HANDSHAKE-TIMEOUT":0})", 0},
        {R"({"handshake-timeout":-5})", -5},
        {R"({"handshake-timeout":7,"handshake-timeout":null})", 7},
    };
    for (const auto& c : cases) {
        Config rec = decoded(std::string(R"({"tunnels":[{"listen":)") + c.listen + "}]}");
        EXPECT_EQ(rec.Tunnels->at(0).Listen.HandshakeTimeout, c.timeout) << c.listen;
        // The same text is decoded into the user-written form, which has to agree with the
        // resolved one on whether the field is set and on its value.
        WrittenConfig written;
        ASSERT_FALSE(DecodeConfig(std::string(R"({"tunnels":[{"listen":)") + c.listen + "}]}", written));
        EXPECT_EQ(written.Tunnels->at(0).Listen.HandshakeTimeout, c.timeout) << c.listen;
    }
}

// The listening side's max-connections and the tunnel's idle-timeout, in
// both forms: any integer sets them, null leaves them unset; which integers
// the engine takes is checked at start.
TEST(RecordDecoding, ConnectionBoundsAreSetByAnyIntegerAndLeftUnsetByNull) {
    // tunnel is a whole tunnel object, because the two keys live at different depths:
    // max-connections inside listen, idle-timeout beside it. The cases change the order of the two
    // to show that neither depends on the other.
    struct Case {
        const char* tunnel;
        std::optional<int32_t> maxConnections, idleTimeout;
    } cases[] = {
        {R"({"listen":{"port":1}})", std::nullopt, std::nullopt},
        {R"({"listen":{"max-connections":null},"idle-timeout":null})", std::nullopt, std::nullopt},
        {R"({"listen":{"Max-Connections":100},"IDLE-TIMEOUT":300})", 100, 300},
        {R"({"idle-timeout":0,"listen":{"max-connections":-1}})", -1, 0},
        {R"({"idle-timeout":7,"idle-timeout":null,"listen":{"max-connections":2147483647}})", 2147483647, 7},
    };
    for (const auto& c : cases) {
        std::string json = std::string(R"({"tunnels":[)") + c.tunnel + "]}";
        Config rec = decoded(json);
        EXPECT_EQ(rec.Tunnels->at(0).Listen.MaxConnections, c.maxConnections) << c.tunnel;
        EXPECT_EQ(rec.Tunnels->at(0).IdleTimeout, c.idleTimeout) << c.tunnel;
        WrittenConfig written;
        ASSERT_FALSE(DecodeConfig(json, written));
        EXPECT_EQ(written.Tunnels->at(0).Listen.MaxConnections, c.maxConnections) << c.tunnel;
        EXPECT_EQ(written.Tunnels->at(0).IdleTimeout, c.idleTimeout) << c.tunnel;
    }
    // Here an error is the expected result: a number in quotes is a string, and 2147483648 is one
    // more than a 32-bit signed integer holds.
    Config rec;
    EXPECT_TRUE(DecodeConfig(R"({"tunnels":[{"idle-timeout":"30"}]})", rec));
    EXPECT_TRUE(DecodeConfig(R"({"tunnels":[{"listen":{"max-connections":2147483648}}]})", rec));
}

// Both sides' keys, in both forms: any boolean or integer sets them, null
// leaves them unset; which integers the engine takes is checked at start.
TEST(RecordDecoding, ProxyProtocolKeysAreSetByTheirTypeAndLeftUnsetByNull) {
    // One key name has two types: a boolean on the listening side and an integer on the connecting
    // side. Hence false and 0 must both come out as set values, and -3 is decoded even though it
    // may be refused later.
    struct Case {
        const char* tunnel;
        std::optional<bool> listen;
        std::optional<int32_t> connect;
    } cases[] = {
        {R"({"listen":{"port":1},"connect":{"port":2}})", std::nullopt, std::nullopt},
        {R"({"listen":{"proxy-protocol":null},"connect":{"proxy-protocol":null}})", std::nullopt, std::nullopt},
        {R"({"listen":{"Proxy-Protocol":true},"connect":{"PROXY-PROTOCOL":2}})", true, 2},
        {R"({"listen":{"proxy-protocol":false},"connect":{"proxy-protocol":0}})", false, 0},
        {R"({"connect":{"proxy-protocol":1}})", std::nullopt, 1},
        {R"({"connect":{"proxy-protocol":-3}})", std::nullopt, -3},
        {R"({"listen":{"proxy-protocol":true,"proxy-protocol":null}})", true, std::nullopt},
    };
    // Each side is compared on its own, so a key given to one side must leave the other unset, as
    // in the cases that hold a connect object alone.
    for (const auto& c : cases) {
        std::string json = std::string(R"({"tunnels":[)") + c.tunnel + "]}";
        Config rec = decoded(json);
        EXPECT_EQ(rec.Tunnels->at(0).Listen.ProxyProtocol, c.listen) << c.tunnel;
        EXPECT_EQ(rec.Tunnels->at(0).Connect.ProxyProtocol, c.connect) << c.tunnel;
        WrittenConfig written;
        ASSERT_FALSE(DecodeConfig(json, written));
        EXPECT_EQ(written.Tunnels->at(0).Listen.ProxyProtocol, c.listen) << c.tunnel;
        EXPECT_EQ(written.Tunnels->at(0).Connect.ProxyProtocol, c.connect) << c.tunnel;
    }
}

// The decoder does not look at the form of the address. An empty string is a value and sets the
// field, so a later check can tell "metrics" given as empty from "metrics" left out.
TEST(RecordDecoding, MetricsIsSetByAnyStringAndLeftUnsetByNull) {
    struct Case {
        const char* json;
        std::optional<std::string> metrics;
    } cases[] = {
        {R"({"user":"u"})", std::nullopt},
        {R"({"metrics":null})", std::nullopt},
        {R"({"Metrics":"127.0.0.1:9100"})", "127.0.0.1:9100"},
        {R"({"METRICS":""})", ""},
        {R"({"metrics":"[::1]:9100","metrics":null})", "[::1]:9100"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded(c.json).Metrics, c.metrics) << c.json;
        WrittenConfig written;
        ASSERT_FALSE(DecodeConfig(c.json, written));
        EXPECT_EQ(written.Metrics, c.metrics) << c.json;
    }
}

// The last case names drain-limit twice, with null second: 2147483647 stays, and control, which is
// not named, stays unset.
TEST(RecordDecoding, ControlAndDrainLimitAreSetByTheirTypeAndLeftUnsetByNull) {
    struct Case {
        const char* json;
        std::optional<std::string> control;
        std::optional<int32_t> drainLimit;
    } cases[] = {
        {R"({"user":"u"})", std::nullopt, std::nullopt},
        {R"({"control":null,"drain-limit":null})", std::nullopt, std::nullopt},
        {R"({"Control":"/run/h.sock","DRAIN-LIMIT":0})", "/run/h.sock", 0},
        {R"({"control":"","drain-limit":-1})", "", -1},
        {R"({"drain-limit":2147483647,"drain-limit":null})", std::nullopt, 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded(c.json).Control, c.control) << c.json;
        EXPECT_EQ(decoded(c.json).DrainLimit, c.drainLimit) << c.json;
        WrittenConfig written;
        ASSERT_FALSE(DecodeConfig(c.json, written));
        EXPECT_EQ(written.Control, c.control) << c.json;
        EXPECT_EQ(written.DrainLimit, c.drainLimit) << c.json;
    }
    // One record serves all the bad documents, since the outcome of each call is looked at and not
    // the fields.
    Config c;
    for (const char* bad : {R"({"control":1})", R"({"drain-limit":"60"})", R"({"drain-limit":1.5})",
                            R"({"drain-limit":2147483648})"}) {
        EXPECT_TRUE(DecodeConfig(bad, c)) << bad;
    }
}

// The two inputs with 100000 open brackets must come back as ordinary errors; a decoder that
// recursed once per bracket without a limit could exhaust the stack and end the whole test run.
// "{} {}" shows that a second value after the document is an error as well.
TEST(RecordDecoding, SyntaxErrorsAndRunawayNestingFailCleanly) {
    Config c;
    for (std::string bad : {std::string(""), std::string("{"), std::string("{} {}"), std::string("{\"a\":}"),
                            std::string(100000, '['), std::string("{\"x\":") + std::string(100000, '[')}) {
        Err err = DecodeConfig(bad, c);
        ASSERT_TRUE(err) << bad.substr(0, 20);
        // "[json.exception" starts the text of nlohmann/json's own exceptions, and users must get
        // the decoder's wording instead.
        EXPECT_EQ(err->text.find("[json.exception"), std::string::npos) << err->text;
    }
}

// Unknown keys are listed in document order and once per occurrence, so "Note" appears twice; it
// is Misspellings that reduces repeats to one.
TEST(RecordDecoding, KeysThatMatchNoFieldAreListedWithTheirPaths) {
    // The value of "x-y" is not entered: its "port" holds a string, which would be a type error in
    // a known object, and it does not show up in the list. The empty first tunnel makes the paths
    // carry index 1.
    std::string json = R"({"Note":1,"USER":"u","tunnels":[{},{"listen":{"x-y":{"port":"not looked into"},)"
                       R"("certs":[{"kye":1}]}}],"Note":2})";
    Result<Preprocessed> source = PreprocessJson(json, "/c.json");
    ASSERT_TRUE(source);
    Config c;
    std::vector<UnknownKey> unknown;
    ASSERT_FALSE(DecodeConfig(source.value().json, source.value().places, c, unknown));
    EXPECT_EQ(c.User, "u");
    // The loop below runs to the size of unknown and indexes the four entries of expected, so a
    // different count must stop the test here.
    ASSERT_EQ(unknown.size(), 4u);
    const std::pair<std::string, std::string> expected[] = {
        {"Note", "Note"},
        {"tunnels[1].listen.x-y", "x-y"},
        {"tunnels[1].listen.certs[0].kye", "kye"},
        {"Note", "Note"},
    };
    for (size_t i = 0; i < unknown.size(); ++i) {
        EXPECT_EQ(unknown[i].path, expected[i].first);
        EXPECT_EQ(unknown[i].key, expected[i].second);
    }
    // A key carries the field names of its own object and none from elsewhere, in a fixed order.
    // "Note" at the top level gets the fields of the whole configuration.
    EXPECT_EQ(std::vector<std::string_view>(unknown[0].fields.begin(), unknown[0].fields.end()),
              (std::vector<std::string_view>{"user", "group", "tunnels", "log", "metrics", "control", "drain-limit",
                                              "ticket-keys", "ticket-keys_data"}));
    // "kye" stands in an entry of certs, so it gets the fields of a certificate pair.
    EXPECT_EQ(std::vector<std::string_view>(unknown[2].fields.begin(), unknown[2].fields.end()),
              (std::vector<std::string_view>{"cert", "key", "cert_pem", "key_pem", "passphrase"}));
}

TEST(RecordDecoding, WithoutAMapPlacesAreThoseOfTheJsonText) {
    Config c;
    Err err = DecodeConfig("{\"user\":\n x}", c);
    ASSERT_TRUE(err);
    // Searching backwards from position 0 and finding 0 means that the text starts with this
    // phrase; what follows it is left open.
    EXPECT_EQ(err->text.rfind("parse error at line 2, column 2: syntax error", 0), 0u) << err->text;
    err = DecodeConfig(R"({"user":1})", c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "json: cannot unmarshal number 1 into field user of type string");
}

// Pins the key order and the layout in full. Each level adds one indent, so "address" has four:
// the document, the tunnels list, the tunnel and the listen object. The listen certs were set to
// an empty list and print as [], while the connect certs were left unset and print as null.
TEST(RecordEncoding, OneSpaceIndentLayout) {
    Config c;
    c.User = "nobody";
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Port = 8443;
    t.Listen.Certs = std::vector<CertKeyPair>{};
    t.Connect.ConnectTLS = true;
    c.Tunnels = std::vector<Tunnel>{t};
    std::string expected = R"({
 "user": "nobody",
 "group": "",
 "tunnels": [
  {
   "listen": {
    "address": "127.0.0.1",
    "port": 8443,
    "certs": [],
    "client-auth": "",
    "client-verify": "",
    "ca": null,
    "ca_pem": null,
    "custom": ""
   },
   "connect": {
    "address": "",
    "port": 0,
    "timeout": 0,
    "tls": true,
    "server-name": "",
    "certs": null,
    "server-verify": "",
    "ca": null,
    "ca_pem": null,
    "custom": ""
   }
  }
 ]
})";
    EXPECT_EQ(EncodeConfig(c, " "), expected);
}

// Written only when set, as the last key of its object, in both forms.
TEST(RecordEncoding, HandshakeTimeoutFollowsTheOtherListenKeysWhenSet) {
    // Both records start with one default tunnel, in which the timeout is unset, so the key must
    // be absent from either text.
    Config c;
    c.Tunnels = std::vector<Tunnel>{Tunnel{}};
    WrittenConfig w;
    w.Tunnels = std::vector<WrittenTunnel>{WrittenTunnel{}};
    EXPECT_EQ(EncodeConfig(c, " ").find("handshake"), std::string::npos);
    EXPECT_EQ(EncodeConfig(w, " ").find("handshake"), std::string::npos);
    // 0 is tried beside 30 because being set decides whether the key is written, not being
    // nonzero.
    for (int32_t seconds : {30, 0}) {
        c.Tunnels->at(0).Listen.HandshakeTimeout = seconds;
        w.Tunnels->at(0).Listen.HandshakeTimeout = seconds;
        // The piece runs from "custom", the key before it, to the start of "connect". It matches
        // when the timeout stands directly after "custom" and closes the listen object.
        std::string tail = "    \"custom\": \"\",\n    \"handshake-timeout\": " + std::to_string(seconds) +
                           "\n   },\n   \"connect\": {";
        EXPECT_NE(EncodeConfig(c, " ").find(tail), std::string::npos) << EncodeConfig(c, " ");
        EXPECT_NE(EncodeConfig(w, " ").find(tail), std::string::npos) << EncodeConfig(w, " ");
    }
}

// Written only when set, in both forms: max-connections as the last key of
// the listening side, idle-timeout after the connect side.
TEST(RecordEncoding, ConnectionBoundsAreWrittenWhenSetOnly) {
    // Starts with neither bound set, so that the first loop can show that both keys are left out
    // of both forms.
    Config c;
    c.Tunnels = std::vector<Tunnel>{Tunnel{}};
    WrittenConfig w;
    w.Tunnels = std::vector<WrittenTunnel>{WrittenTunnel{}};
    for (const std::string& encoded : {EncodeConfig(c, " "), EncodeConfig(w, " ")}) {
        EXPECT_EQ(encoded.find("max-connections"), std::string::npos);
        EXPECT_EQ(encoded.find("idle-timeout"), std::string::npos);
    }
    // proxy-protocol is set as well so that the text can show max-connections coming after it.
    c.Tunnels->at(0).Listen.ProxyProtocol = w.Tunnels->at(0).Listen.ProxyProtocol = true;
    c.Tunnels->at(0).Listen.MaxConnections = w.Tunnels->at(0).Listen.MaxConnections = 64;
    c.Tunnels->at(0).IdleTimeout = w.Tunnels->at(0).IdleTimeout = 300;
    for (const std::string& encoded : {EncodeConfig(c, " "), EncodeConfig(w, " ")}) {
        EXPECT_NE(encoded.find("    \"proxy-protocol\": true,\n    \"max-connections\": 64\n   },\n   \"connect\": {"),
                  std::string::npos)
            << encoded;
        // No comma follows 300 and the closing brackets run to the end, so idle-timeout is the
        // last key of the tunnel and not part of connect.
        EXPECT_NE(encoded.find("    \"custom\": \"\"\n   },\n   \"idle-timeout\": 300\n  }\n ]\n}"), std::string::npos)
            << encoded;
    }
}

// Each side's key is written only when set, as the last key of its object,
// in both forms; false and 0 are set.
TEST(RecordEncoding, ProxyProtocolFollowsTheOtherKeysOfItsSideWhenSet) {
    Config c;
    c.Tunnels = std::vector<Tunnel>{Tunnel{}};
    WrittenConfig w;
    w.Tunnels = std::vector<WrittenTunnel>{WrittenTunnel{}};
    EXPECT_EQ(EncodeConfig(c, " ").find("proxy"), std::string::npos);
    EXPECT_EQ(EncodeConfig(w, " ").find("proxy"), std::string::npos);
    // false and 0 come up twice with different tails: one pins the listen key, the other the
    // connect key, in the same record. The tails tell the sides apart by what follows the closing
    // brace, either "connect" or the end of the document.
    struct Case {
        std::optional<bool> listen;
        std::optional<int32_t> connect;
        const char* tail;
    } cases[] = {
        {true, std::nullopt, "    \"custom\": \"\",\n    \"proxy-protocol\": true\n   },\n   \"connect\": {"},
        {false, 0, "    \"custom\": \"\",\n    \"proxy-protocol\": false\n   },\n   \"connect\": {"},
        {std::nullopt, 2, "    \"custom\": \"\",\n    \"proxy-protocol\": 2\n   }\n  }\n ]\n}"},
        {false, 0, "    \"custom\": \"\",\n    \"proxy-protocol\": 0\n   }\n  }\n ]\n}"},
    };
    for (const auto& k : cases) {
        // Both sides are assigned in each pass, unset values included, so nothing remains from the
        // case before.
        c.Tunnels->at(0).Listen.ProxyProtocol = w.Tunnels->at(0).Listen.ProxyProtocol = k.listen;
        c.Tunnels->at(0).Connect.ProxyProtocol = w.Tunnels->at(0).Connect.ProxyProtocol = k.connect;
        EXPECT_NE(EncodeConfig(c, " ").find(k.tail), std::string::npos) << EncodeConfig(c, " ");
        EXPECT_NE(EncodeConfig(w, " ").find(k.tail), std::string::npos) << EncodeConfig(w, " ");
    }
    // After handshake-timeout, the listen key before it.
    c.Tunnels->at(0).Listen.HandshakeTimeout = 5;
    // The last case left this field false, and the text searched for below says true.
    c.Tunnels->at(0).Listen.ProxyProtocol = true;
    EXPECT_NE(EncodeConfig(c, " ").find("\"handshake-timeout\": 5,\n    \"proxy-protocol\": true\n"),
              std::string::npos)
        << EncodeConfig(c, " ");
}

// The decoder keeps the word as written, capitals included: "Connections" is not lower-cased here,
// and a word's meaning is not checked. A list is refused, since the key takes one string.
TEST(RecordDecoding, LogIsSetByAnyStringAndLeftUnsetByNull) {
    struct Case {
        const char* json;
        std::optional<std::string> log;
    } cases[] = {
        {R"({"user":"u"})", std::nullopt},
        {R"({"log":null})", std::nullopt},
        {R"({"LOG":"Connections"})", "Connections"},
        {R"({"log":""})", ""},
        {R"({"log":"verbose","Log":null})", "verbose"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded(c.json).Log, c.log) << c.json;
        WrittenConfig written;
        ASSERT_FALSE(DecodeConfig(c.json, written));
        EXPECT_EQ(written.Log, c.log) << c.json;
    }
    Config c;
    EXPECT_TRUE(DecodeConfig(R"({"log":["connections"]})", c));
}

// Written only when set, after the tunnels, in both forms.
TEST(RecordEncoding, LogFollowsTheTunnelsWhenSet) {
    Config c;
    WrittenConfig w;
    // The three oldest-placed keys are written even when nothing is set: user and group as empty
    // strings, tunnels as null.
    EXPECT_EQ(EncodeConfig(c, " "), "{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": null\n}");
    c.Log = w.Log = "connections";
    const std::string expected =
        "{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": null,\n \"log\": \"connections\"\n}";
    EXPECT_EQ(EncodeConfig(c, " "), expected);
    EXPECT_EQ(EncodeConfig(w, " "), expected);
    // Reading the text back shows that the decoder knows the key under the name the encoder
    // writes.
    Config back;
    ASSERT_FALSE(DecodeConfig(expected, back));
    EXPECT_EQ(back.Log, "connections");
}

// Written only when set, after the tunnels, in both forms.
TEST(RecordEncoding, MetricsFollowsTheTunnelsWhenSet) {
    Config c;
    WrittenConfig w;
    EXPECT_EQ(EncodeConfig(c, " ").find("metrics"), std::string::npos);
    EXPECT_EQ(EncodeConfig(w, " ").find("metrics"), std::string::npos);
    // The empty address comes second on purpose: it must be written as "metrics": "" and not be
    // taken for unset.
    for (std::string address : {"127.0.0.1:9100", ""}) {
        c.Metrics = address;
        w.Metrics = address;
        std::string expected = "{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": null,\n \"metrics\": \"" +
                               address + "\"\n}";
        EXPECT_EQ(EncodeConfig(c, " "), expected);
        EXPECT_EQ(EncodeConfig(w, " "), expected);
    }
    // log is assigned after metrics but has to be written before it, since the order of the keys
    // is fixed. The loop ended with the empty address, which is why metrics ends the text as an
    // empty string.
    c.Log = "connections";
    EXPECT_TRUE(EncodeConfig(c, " ").ends_with("\"tunnels\": null,\n \"log\": \"connections\",\n \"metrics\": \"\"\n}"))
        << EncodeConfig(c, " ");
}

// Written only when set, after the metrics, in both forms; a record without
// them encodes as one written before they existed.
TEST(RecordEncoding, ControlAndDrainLimitFollowTheMetricsWhenSet) {
    Config c;
    WrittenConfig w;
    c.Metrics = w.Metrics = "127.0.0.1:9100";
    // The common start has no closing brace, so each expectation below can add its own keys and
    // end the object itself.
    const std::string before = "{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": null,\n \"metrics\": \"127.0.0.1:9100\"";
    EXPECT_EQ(EncodeConfig(c, " "), before + "\n}");
    EXPECT_EQ(EncodeConfig(w, " "), before + "\n}");
    // drain-limit is set alone first, to show that it follows metrics directly when control is
    // unset. Once control is set it goes in between the two.
    c.DrainLimit = w.DrainLimit = 0;
    EXPECT_EQ(EncodeConfig(c, " "), before + ",\n \"drain-limit\": 0\n}");
    c.Control = w.Control = "/run/h.sock";
    EXPECT_EQ(EncodeConfig(c, " "), before + ",\n \"control\": \"/run/h.sock\",\n \"drain-limit\": 0\n}");
    // The expected text was checked on the resolved form one line up, so comparing the two forms
    // is enough here.
    EXPECT_EQ(EncodeConfig(w, " "), EncodeConfig(c, " "));
}

// The file's path in both forms, its text in the resolved one only, each
// written only when set.
TEST(RecordEncoding, TicketKeysFollowTheDrainLimitWhenSet) {
    // drain-limit is set so that the place of ticket-keys right after it can be seen.
    Config c;
    WrittenConfig w;
    c.DrainLimit = w.DrainLimit = 5;
    const std::string before = "{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": null,\n \"drain-limit\": 5";
    c.TicketKeys = w.TicketKeys = "/etc/halvorine/tickets.keys";
    EXPECT_EQ(EncodeConfig(w, " "), before + ",\n \"ticket-keys\": \"/etc/halvorine/tickets.keys\"\n}");
    // Until the file's text is filled in, the resolved form must encode exactly like the
    // user-written one.
    EXPECT_EQ(EncodeConfig(c, " "), EncodeConfig(w, " "));
    // The text ends in a line feed, which must come out as the two characters \n, because a JSON
    // string may not hold a raw line break.
    c.TicketKeysData = "a2V5\n";
    EXPECT_EQ(EncodeConfig(c, " "),
              before + ",\n \"ticket-keys\": \"/etc/halvorine/tickets.keys\",\n \"ticket-keys_data\": \"a2V5\\n\"\n}");
    Config back;
    // The decoder has to take back the key that holds the file's text, so that a resolved record
    // can be handed on as JSON without losing it.
    ASSERT_FALSE(DecodeConfig(EncodeConfig(c, " "), back));
    EXPECT_EQ(back.TicketKeys, c.TicketKeys);
    EXPECT_EQ(back.TicketKeysData, c.TicketKeysData);
}

// String() indents by four spaces, and an unset tunnels list is written as null, not left out like
// the optional keys.
TEST(RecordEncoding, EmptyRecordWritesTunnelsAsNull) {
    EXPECT_EQ(Config{}.String(), "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": null\n}");
}

// A pair is given file names and a passphrase; the keys that would hold the files' text must not
// appear, not even as empty strings or null.
TEST(RecordEncoding, UserWrittenFormHasNoFileContents) {
    WrittenConfig c;
    c.Tunnels = std::vector<WrittenTunnel>{WrittenTunnel{}};
    c.Tunnels->at(0).Listen.Certs = std::vector<WrittenCertKeyPair>{WrittenCertKeyPair{"a.pem", "a.key", "pw"}};
    std::string json = EncodeConfig(c, "    ");
    EXPECT_EQ(json.find("cert_pem"), std::string::npos);
    EXPECT_EQ(json.find("ca_pem"), std::string::npos);
    // The line feed right after the value, with no comma, shows that passphrase is the last key of
    // the pair.
    EXPECT_NE(json.find("            \"passphrase\": \"pw\"\n"), std::string::npos) << json;
}

TEST(RecordEncoding, StringEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        Config rec;
        rec.User = c.in;
        std::string json = EncodeConfig(rec, "");
        // The closing quote and the comma before "group" are part of the search, so extra text at
        // the end of the value would not match.
        EXPECT_NE(json.find("\"user\": " + c.out + ","), std::string::npos) << json;
    }
}

// Encodes a filled record, decodes it and compares. The strings hold line feeds, quotes,
// backslashes, < and >, and U+2028, so the escapes are undone as well as written.
TEST(RecordEncoding, RoundTripIsLossless) {
    Config c;
    c.User = "u";
    Tunnel t;
    CertKeyPair p;
    p.CertPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    p.Passphrase = "p<a>s&s \"q\" \\ caf\xc3\xa9 \xe2\x80\xa8";
    t.Listen.Certs = std::vector<CertKeyPair>{p};
    t.Listen.CADatas = std::vector<CertItem>{CertItem{"/ca.pem", "text"}};
    t.Connect.Timeout = -1;
    // One list drives the optional fields through their three states: unset, set to zero, and set
    // to an ordinary number.
    const std::optional<int32_t> timeouts[] = {std::nullopt, 0, 45};
    for (std::optional<int32_t> timeout : timeouts) {
        t.Listen.HandshakeTimeout = timeout;
        t.Connect.ProxyProtocol = timeout;
        // A boolean cannot take the number itself, so 0 becomes false and 45 true. Nothing here
        // clears the field again, so the unset value has to come first in the list for the first
        // pass to test it unset.
        if (timeout) t.Listen.ProxyProtocol = *timeout != 0;
        t.Listen.MaxConnections = timeout;
        t.IdleTimeout = timeout;
        c.Tunnels = std::vector<Tunnel>{t};
        c.Metrics = timeout ? std::optional<std::string>("[::1]:9100") : std::nullopt;
        c.Control = timeout ? std::optional<std::string>("/run/h<\"x\">.sock") : std::nullopt;
        c.DrainLimit = timeout;
        // The indent changes the blanks between tokens but must not change what is read back,
        // including when it is empty.
        for (const char* indent : {" ", "    ", ""}) {
            Config back;
            Err err = DecodeConfig(EncodeConfig(c, indent), back);
            ASSERT_FALSE(err) << err->text;
            // Comparing the two texts covers the fields that are not named below, such as the
            // connect timeout of -1 and the CA entry.
            EXPECT_EQ(EncodeConfig(back, indent), EncodeConfig(c, indent));
            EXPECT_EQ(back.Tunnels->at(0).Listen.Certs->at(0).Passphrase, p.Passphrase);
            EXPECT_EQ(back.Tunnels->at(0).Listen.HandshakeTimeout, timeout);
            // Compared with the field of t and not with timeout, because it holds a boolean
            // derived from it.
            EXPECT_EQ(back.Tunnels->at(0).Listen.ProxyProtocol, t.Listen.ProxyProtocol);
            EXPECT_EQ(back.Tunnels->at(0).Connect.ProxyProtocol, timeout);
            EXPECT_EQ(back.Tunnels->at(0).Listen.MaxConnections, timeout);
            EXPECT_EQ(back.Tunnels->at(0).IdleTimeout, timeout);
            EXPECT_EQ(back.Metrics, c.Metrics);
            EXPECT_EQ(back.Control, c.Control);
            EXPECT_EQ(back.DrainLimit, c.DrainLimit);
        }
    }
}

// The label joins address and port with a colon and adds no brackets to an IPv6 address: "::" and
// 443 give ":::443". An empty address leaves just ":443".
TEST(TunnelLabel, ShowsAddressesAsStored) {
    Tunnel t;
    t.Listen.Addr = "::";
    t.Listen.Port = 443;
    t.Connect.Addr = "10.0.0.1";
    t.Connect.Port = 80;
    EXPECT_EQ(t.Name(), "<:::443 -> 10.0.0.1:80>");
    t.Listen.Addr = "";
    EXPECT_EQ(t.Name(), "<:443 -> 10.0.0.1:80>");
}

}  // namespace
}  // namespace halvorine
