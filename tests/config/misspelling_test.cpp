/*
 * Checks how unknown configuration keys and server-verify words are matched to the names they
 * resemble. Documents go through PreprocessJson and DecodeConfig, which lists each key it has no
 * field for together with the field names of the object that held it. NearName is then tried
 * against those real field lists rather than copies of them, so a field added to an object takes
 * part in these tests at once. The last test runs the whole path, from JSON text to the list that
 * Misspellings returns.
 */
#include "config/misspelling.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/preprocess.h"

namespace halvorine {
namespace {

// The unknown keys of a document, decoded as at start.
std::vector<UnknownKey> unknownKeysOf(const std::string& json, Config& record) {
    // The helper returns a value, and GoogleTest's ASSERT macros need a void function, so failures
    // here are recorded with EXPECT and the caller runs on.
    std::vector<UnknownKey> unknown;
    Result<Preprocessed> source = PreprocessJson(json, "/c.json");
    EXPECT_TRUE(source) << source.error().text;
    // This form of DecodeConfig takes the places from PreprocessJson and fills the list of unknown
    // keys; an unknown key is not an error.
    Err err = DecodeConfig(source.value().json, source.value().places, record, unknown);
    EXPECT_FALSE(err) << err->text;
    return unknown;
}

// The keys that the object at a path knows, as the decoder hands them over.
std::vector<std::string_view> fieldsOf(const std::string& object) {
    // Each document puts the key "?" into one kind of object, so the single unknown key it yields
    // carries that object's field list. For "pair" the key sits in an entry of the listening
    // side's certs.
    static const std::map<std::string, std::string> documents = {
        {"config", R"({"?":1})"},
        {"tunnel", R"({"tunnels":[{"?":1}]})"},
        {"listen", R"({"tunnels":[{"listen":{"?":1}}]})"},
        {"connect", R"({"tunnels":[{"connect":{"?":1}}]})"},
        {"pair", R"({"tunnels":[{"listen":{"certs":[{"?":1}]}}]})"},
        {"ca item", R"({"tunnels":[{"listen":{"ca_pem":[{"?":1}]}}]})"},
    };
    Config record;
    // A name that is missing from the table makes at() throw, which fails the test instead of
    // matching against an empty list.
    std::vector<UnknownKey> unknown = unknownKeysOf(documents.at(object), record);
    EXPECT_EQ(unknown.size(), 1u);
    // The views are copied out of a list that ends with this function, so the names they point at
    // must live in storage that neither the list nor the record owns.
    return unknown.empty() ? std::vector<std::string_view>{}
                           : std::vector<std::string_view>(unknown[0].fields.begin(), unknown[0].fields.end());
}

// Two neighbouring letters swapped count as one edit: "prot" finds "port" and "lgo" finds "log",
// although short names allow a single edit. Case is free as well, so "Logs" is one letter away
// from "log". In "server_verfiy_" the first "_" is free, and the swap and the trailing "_" are the
// two edits a long name allows.
TEST(NearName, SlipsOfThePenNameTheFieldTheyResemble) {
    struct Case {
        const char* object;
        std::string key;
        const char* meant;
    } cases[] = {
        // One edit from a short name, two from a longer one.
        {"listen", "cets", "certs"},
        {"listen", "adress", "address"},
        {"listen", "prot", "port"},
        {"listen", "cert", "certs"},
        {"listen", "client_auth", "client-auth"},
        {"listen", "Client_Auth", "client-auth"},
        {"listen", "clientauth", "client-auth"},
        {"listen", "client-verfy", "client-verify"},
        {"listen", "ca-pem", "ca_pem"},
        {"listen", "cas", "ca"},
        {"listen", "cutsom", "custom"},
        {"listen", "handshake-timout", "handshake-timeout"},
        {"listen", "handshake_timeout", "handshake-timeout"},
        {"listen", "handshaketimeout", "handshake-timeout"},
        {"listen", "proxy_protocol", "proxy-protocol"},
        {"listen", "proxy-protcol", "proxy-protocol"},
        {"listen", "max_connections", "max-connections"},
        {"listen", "maxconnections", "max-connections"},
        {"listen", "max-conections", "max-connections"},
        {"tunnel", "idle_timeout", "idle-timeout"},
        {"tunnel", "idletimeout", "idle-timeout"},
        {"tunnel", "idle-timout", "idle-timeout"},
        {"connect", "proxyprotocol", "proxy-protocol"},
        {"connect", "proxy-protocl", "proxy-protocol"},
        {"connect", "sever-name", "server-name"},
        {"connect", "server_verify", "server-verify"},
        {"connect", "timout", "timeout"},
        // "_" for "-" costs nothing: two more slips are still near.
        {"connect", "server_verfiy_", "server-verify"},
        {"connect", "tsl", "tls"},
        {"config", "tunnel", "tunnels"},
        {"config", "usr", "user"},
        {"config", "grop", "group"},
        {"config", "lgo", "log"},
        {"config", "Logs", "log"},
        {"config", "metric", "metrics"},
        {"config", "metircs", "metrics"},
        {"config", "contrl", "control"},
        {"config", "drain_limt", "drain-limit"},
        {"config", "drainlimit", "drain-limit"},
        {"config", "ticket_keys", "ticket-keys"},
        {"config", "tiket-keys", "ticket-keys"},
        {"config", "ticket-keys-data", "ticket-keys_data"},
        {"tunnel", "lisen", "listen"},
        {"tunnel", "conect", "connect"},
        {"pair", "kye", "key"},
        {"pair", "passphrse", "passphrase"},
        {"pair", "key-pem", "key_pem"},
        {"ca item", "cert-pem", "cert_pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.object) + " " + c.key);
        std::vector<std::string_view> fields = fieldsOf(c.object);
        std::optional<std::string_view> meant = NearName(c.key, fields);
        // The lookup sees the fields of this object alone, so the same slip can be near in one
        // object and far in another.
        ASSERT_TRUE(meant);
        EXPECT_EQ(*meant, c.meant);
    }
}

// Keys people use for notes must not draw a warning in whichever object they stand. "host" marks
// the limit for short names: it is two edits from "port", one too many. The empty key and the key
// of 100000 letters check that extreme lengths find nothing either.
TEST(NearName, NotesAndOtherFarKeysStaySilentEverywhere) {
    const std::string far[] = {"comment", "comments", "note", "notes", "description", "desc", "_doc", "doc",
                               "todo", "id", "name", "label", "info", "enabled", "host", "ssl", "version", "adr", "",
                               std::string(100000, 'c')};
    for (const char* object : {"config", "tunnel", "listen", "connect", "pair", "ca item"}) {
        std::vector<std::string_view> fields = fieldsOf(object);
        for (const std::string& key : far) {
            std::optional<std::string_view> meant = NearName(key, fields);
            // The streamed text is evaluated when the expectation fails, and then meant holds a
            // value, so reading it is valid. The key is cut to 20 characters to keep the long one
            // out of the output.
            EXPECT_FALSE(meant) << object << " " << key.substr(0, 20) << " -> " << *meant;
        }
    }
}

TEST(NearName, ExactNamesAreNoSlipAndTheNearestWins) {
    constexpr std::string_view words[] = {"cert", "certs", "skip"};
    // "certs" is in the list itself, so there is no slip to report even though "cert" is one edit
    // away. "CERT" equals "cert" apart from case and counts as exact too.
    EXPECT_FALSE(NearName("certs", words));
    EXPECT_FALSE(NearName("CERT", words));
    // Two edits from "cert" is too far for a short name, one from "certs".
    EXPECT_EQ(NearName("cersts", words), "certs");
    // Equally near: the first.
    constexpr std::string_view two[] = {"abcde", "abcdf"};
    // "abcdx" becomes either word by changing its last letter, so the order of the list decides.
    EXPECT_EQ(NearName("abcdx", two), "abcde");
}

TEST(Misspellings, KeysOncePerPathThenServerVerifyWords) {
    Config record;
    // Holds one sample of each outcome: "adress" twice at one path gives one finding, "comment"
    // gives none, and "Skip" is a known word in other capitals, so "skp" is the one server-verify
    // word reported.
    std::vector<UnknownKey> unknown = unknownKeysOf(R"({
  "comment": "far from every field: silent",
  "tunnels": [
    {"listen": {"adress": "127.0.0.1", "adress": "127.0.0.2", "port": 1, "client-auth": "requierd",
                "client-verify": " Cert "},
     "connect": {"port": 2, "server-verify": "skp"}},
    {"listen": {"port": 3, "cets": [{"kye": "k.pem"}], "client-auth": "none", "client-verify": "certs"},
     "connect": {"port": 4, "server-verify": "Skip"}}
  ],
  "tunnel": []
})",
                                                    record);
    // Key slips are taken from the unknown list and word slips from the decoded record, which is
    // why both are handed over and why the keys come first.
    std::vector<Misspelling> found = Misspellings(unknown, record);
    // For a key, value is false and written stays empty, since the path already ends in the key as
    // typed. For a word, value is true and written holds the word.
    struct Expected {
        bool value;
        std::string path, written, meant;
    } expected[] = {
        {false, "tunnels[0].listen.adress", "", "address"},
        // The value of an ignored key is not looked into: no "kye".
        {false, "tunnels[1].listen.cets", "", "certs"},
        {false, "tunnel", "", "tunnels"},
        // The access words are not slips to warn of: unknown, they end the
        // start ("requierd", "certs").
        {true, "tunnels[0].connect.server-verify", "skp", "skip"},
    };
    // The loop below indexes expected by the size of found, so the two sizes must agree before it
    // runs.
    ASSERT_EQ(found.size(), std::size(expected));
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found[i].value, expected[i].value);
        EXPECT_EQ(found[i].path, expected[i].path);
        EXPECT_EQ(found[i].written, expected[i].written);
        EXPECT_EQ(found[i].meant, expected[i].meant);
    }
}

}  // namespace
}  // namespace halvorine
