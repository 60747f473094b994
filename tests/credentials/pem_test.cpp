#include "credentials/pem.h"

#include <gtest/gtest.h>

namespace halvorine {
namespace {

TEST(PemTest, DecodesTypeHeadersAndContentsPassingOverTextAround) {
    std::string_view rest;
    std::optional<PemBlock> block = PemDecode(
        "leading text\n-----BEGIN RSA PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\n"
        "DEK-Info:  AES-128-CBC,00FF \r\n\r\naGVs\r\nbG8=\r\n-----END RSA PRIVATE KEY-----  \r\ntrailing\n",
        &rest);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->type, "RSA PRIVATE KEY");
    ASSERT_EQ(block->headers.size(), 2u);
    EXPECT_EQ(block->headers[0], (std::pair<std::string, std::string>{"Proc-Type", "4,ENCRYPTED"}));
    EXPECT_EQ(*block->header("DEK-Info"), "AES-128-CBC,00FF");
    EXPECT_EQ(block->header("Other"), nullptr);
    EXPECT_EQ(block->bytes, "hello");
    EXPECT_EQ(rest, "trailing\n");
}

TEST(PemTest, PassesOverBlocksThatDoNotDecode) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"no END line", "-----BEGIN A-----\naGk=\n"},
        {"END of another type", "-----BEGIN A-----\naGk=\n-----END B-----\n"},
        {"bad base64", "-----BEGIN A-----\naGk\n-----END A-----\n"},
        {"text after the END dashes", "-----BEGIN A-----\naGk=\n-----END A-----x\n"},
        {"BEGIN not at a line start", " -----BEGIN A-----\naGk=\n-----END A-----\n"},
        {"BEGIN line without closing dashes", "-----BEGIN A\naGk=\n-----END A-----\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(PemDecode(c.text));
        // A good block behind a broken one is still found.
        std::optional<PemBlock> next = PemDecode(c.text + "-----BEGIN OK-----\nb2s=\n-----END OK-----\n");
        ASSERT_TRUE(next);
        EXPECT_EQ(next->type, "OK");
        EXPECT_EQ(next->bytes, "ok");
    }
}

TEST(PemTest, NothingFoundLeavesTheWholeTextAsRest) {
    std::string_view rest;
    EXPECT_FALSE(PemDecode("just text", &rest));
    EXPECT_EQ(rest, "just text");
    EXPECT_FALSE(PemDecode(""));
}

TEST(PemTest, DecodesEveryBlockInOrderAndRoundTrips) {
    PemBlock a{"CERTIFICATE", {}, std::string(200, '\x01')};
    PemBlock b{"EC PRIVATE KEY", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "DES-CBC,0011223344556677"}}, "x"};
    PemBlock empty{"EMPTY", {}, ""};
    std::string text = "# a comment\n" + PemEncode(a) + "between\n" + PemEncode(b) + PemEncode(empty);
    std::vector<PemBlock> blocks = PemDecodeAll(text);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].type, a.type);
    EXPECT_EQ(blocks[0].bytes, a.bytes);
    EXPECT_EQ(blocks[1].headers, b.headers);
    EXPECT_EQ(blocks[1].bytes, b.bytes);
    EXPECT_EQ(blocks[2].bytes, "");
    EXPECT_EQ(PemEncode(blocks[1]), PemEncode(b));
    // Lines of 64 characters, as OpenSSL writes them.
    std::string encoded = PemEncode(a);
    size_t first = encoded.find('\n') + 1;
    EXPECT_EQ(encoded.find('\n', first) - first, 64u);
}

}  // namespace
}  // namespace halvorine
