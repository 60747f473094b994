#include "credentials/ticket_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "support/pki.h"

namespace halvorine {
namespace {

TEST(Base64, DecodesTheStandardAlphabetWithItsPaddingOnly) {
    const struct {
        const char* text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"", true, ""},
        {"aGk=", true, "hi"},
        {"aGkh", true, "hi!"},
        {"aA==", true, "h"},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"aGk", false, ""},        // not a whole quantum
        {"aGk=aGkh", false, ""},   // padding inside
        {"a===", false, ""},
        {"aGl=", false, ""},       // bits set below the last byte
        {"aB==", false, ""},
        {"aG-_", false, ""},       // the URL alphabet
        {"aG k", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(DecodeBase64(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

// A key of size bytes: its name from tag, its AES key of 'a's, its HMAC
// secret of 'h's.
std::string keyBytes(char tag, size_t size) {
    size_t secret = size == 48 ? 16 : 32;
    return std::string(16, tag) + std::string(secret, 'a') + std::string(size - 16 - secret, 'h');
}

std::string line(char tag, size_t size = 80) { return test::Base64(keyBytes(tag, size)) + "\n"; }

TEST(TicketKeyFile, KeysComeInFileOrderWithTheirLayout) {
    Result<std::vector<TicketKey>> keys =
        ParseTicketKeys("# rotated daily\n\n" + line('1') + "  " + line('2').substr(0, 108) + "  \r\n# newest last\n" +
                            line('3'),
                        "/k");
    ASSERT_TRUE(keys) << keys.error().text;
    ASSERT_EQ(keys.value().size(), 3U);
    for (size_t i = 0; i < 3; ++i) {
        const TicketKey& k = keys.value()[i];
        EXPECT_EQ(k.name[0], '1' + i);
        EXPECT_EQ(k.secretSize, 32U);
        EXPECT_EQ(std::string(k.aes.begin(), k.aes.end()), std::string(32, 'a'));
        EXPECT_EQ(std::string(k.hmac.begin(), k.hmac.end()), std::string(32, 'h'));
    }
    Result<std::vector<TicketKey>> short_ = ParseTicketKeys(line('x', 48), "/k");
    ASSERT_TRUE(short_);
    EXPECT_EQ(short_.value()[0].secretSize, 16U);
    EXPECT_EQ(std::string(short_.value()[0].aes.begin(), short_.value()[0].aes.begin() + 16), std::string(16, 'a'));
    EXPECT_EQ(std::string(short_.value()[0].hmac.begin(), short_.value()[0].hmac.begin() + 16), std::string(16, 'h'));
    // No line end after the last key.
    EXPECT_TRUE(ParseTicketKeys(test::Base64(keyBytes('z', 80)), "/k"));
}

TEST(TicketKeyFile, EachFaultNamesTheFileAndTheLine) {
    std::string many;
    for (int i = 0; i < 64; ++i) many += line(static_cast<char>('0' + i));
    EXPECT_TRUE(ParseTicketKeys(many, "/k"));
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"empty", "", "file /k: no key"},
        {"comments only", "# a\n\n   \n", "file /k: no key"},
        {"not base64", line('1') + "#\nnot base64!\n", "file /k line 3: the key is not base64"},
        {"cut short", line('1').substr(0, 50) + "\n", "file /k line 1: the key is not base64"},
        {"a comment after the key", line('1').substr(0, 108) + " # old\n", "file /k line 1: the key is not base64"},
        {"too short", test::Base64(std::string(32, 'k')) + "\n", "file /k line 1: the key has 32 bytes, where 48 or 80 are needed"},
        {"too long", test::Base64(std::string(81, 'k')) + "\n", "file /k line 1: the key has 81 bytes, where 48 or 80 are needed"},
        {"mixed lengths", line('1') + line('2', 48), "file /k line 2: the key is not as long as the first, of line 1"},
        {"one name twice", line('1') + "\n" + line('2') + test::Base64(std::string(16, '1') + std::string(64, 'z')) + "\n",
         "file /k line 4: the key's name is that of the key of line 1"},
        {"too many", many + line('~'), "file /k line 65: more than 64 keys"},
        {"oversized", std::string(64 * 1024 + 1, '#'), "file /k: larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        Result<std::vector<TicketKey>> keys = ParseTicketKeys(c.text, "/k");
        ASSERT_FALSE(keys) << c.name;
        EXPECT_EQ(keys.error().text, c.error) << c.name;
    }
}

}  // namespace
}  // namespace halvorine
