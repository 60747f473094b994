/*
 * Runs CheckAccessWords on pairs of client-auth and client-verify words and compares the error
 * text in full. Each raw pair first goes through NormalisedWord into a TCPListen, so the table can
 * hold words with spaces and capitals while the expected messages show them trimmed and
 * lower-cased.
 */
#include "config/access_words.h"

#include <gtest/gtest.h>

namespace halvorine {
namespace {

// The words as credential resolution leaves them: trimmed and lower-cased.
Err check(const std::string& clientAuth, const std::string& clientVerify) {
    // Just the two access words are set; the rest of the record keeps its defaults.
    TCPListen listen;
    listen.ClientAuth = NormalisedWord(clientAuth);
    listen.ClientVerify = NormalisedWord(clientVerify);
    return CheckAccessWords(listen);
}

TEST(AccessWords, OnlyTheKnownWordsPass) {
    struct Case {
        const char* clientAuth;
        const char* clientVerify;
        const char* error;  // null: none
    };
    // Trimming stops at the ends and case is folded before the check: " ANY" passes as "any",
    // "Yes" is quoted back as "yes", and "re quired" keeps its inner space and is refused.
    const Case cases[] = {
        {"", "", nullptr},
        {"   ", "\t", nullptr},
        {"none", "none", nullptr},
        {"request", "", nullptr},
        {" ANY", "", nullptr},
        {"Optional ", "CERT", nullptr},
        {"\tREQUIRED\n", " Cert ", nullptr},
        {"mandatory", "",
         "Invalid client-auth \"mandatory\": it takes \"none\", \"request\", \"any\", \"optional\" or \"required\""},
        {"true", "", "Invalid client-auth \"true\": it takes \"none\", \"request\", \"any\", \"optional\" or \"required\""},
        {"Yes", "cert", "Invalid client-auth \"yes\": it takes \"none\", \"request\", \"any\", \"optional\" or \"required\""},
        // A slip one letter from a word is refused like any other.
        {"requried", "", "Invalid client-auth \"requried\": it takes \"none\", \"request\", \"any\", \"optional\" or "
                         "\"required\""},
        {"re quired", "", "Invalid client-auth \"re quired\": it takes \"none\", \"request\", \"any\", \"optional\" or "
                          "\"required\""},
        {"required", "certs", "Invalid client-verify \"certs\": it takes \"none\" or \"cert\""},
        {"", "true", "Invalid client-verify \"true\": it takes \"none\" or \"cert\""},
        // The value is quoted with its escapes, whatever it holds.
        {"req\x1b[2J", "", "Invalid client-auth \"req\\x1b[2j\": it takes \"none\", \"request\", \"any\", \"optional\" "
                           "or \"required\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.clientAuth) + " / " + c.clientVerify);
        Err err = check(c.clientAuth, c.clientVerify);
        if (c.error == nullptr) {
            EXPECT_FALSE(err) << err->text;
        } else {
            // A missing error has to end the test here, because the next line reads through err.
            ASSERT_TRUE(err);
            EXPECT_EQ(err->text, c.error);
        }
    }
}

}  // namespace
}  // namespace halvorine
