/*
 * Decides which certificates sent by a peer satisfy a list of pinned PEM texts. One set of
 * credentials is made for the whole suite, and two tables of cases run each peer list through
 * verifyPinnedCerts, which takes the PEM items, and verifyPinnedBlocks, which takes them as
 * PinnedBlocks; both must give the same answer. The first table varies the pinned text and the
 * bytes compared, the second the order and the signatures of what was sent. A peer list holds
 * views of DER bytes with the leaf first.
 */
#include "tunnel/tls/pinning.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include "support/pki.h"

namespace halvorine {
namespace {

class Pinning : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new test::Credential(test::MakeRoot("pin root"));
        // The order of these lines matters: each intermediate, leaf or reissue is made from a
        // credential built above it.
        inter = new test::Credential(test::MakeIntermediate(*root, "pin intermediate"));
        leaf = new test::Credential(test::MakeLeaf(*inter, "pin leaf"));
        self = new test::Credential(test::MakeSelfSigned("pinned self"));
        twin = new test::Credential(test::Reissue(*self));
        forged = new test::Credential(test::MakeForgedLeaf(*inter, "forged leaf"));
    }
    static void TearDownTestSuite() {
        for (auto* c : {root, inter, leaf, self, twin, forged}) delete c;
    }
    static inline test::Credential *root, *inter, *leaf, *self, *twin, *forged;
};

TEST_F(Pinning, AnyCertificateSentMayMatchAnyBlockOfAnyItem) {
    // The block has proper BEGIN and END lines around a body that cannot be decoded, so the case
    // using it passes only if the search goes on to the next block.
    const std::string junk = "comment line\n-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* what;
        std::vector<std::string_view> peer;
        std::vector<CertItem> pinned;
        bool pass;
    };
    const Case cases[] = {
        {"the leaf itself", {self->der}, {{"a.pem", self->certPem}}, true},
        {"same subject and key, other bytes", {twin->der}, {{"a.pem", self->certPem}}, false},
        {"the pinned intermediate in the chain", {leaf->der, inter->der}, {{"i.pem", inter->certPem}}, true},
        {"the second block of an item", {leaf->der}, {{"b.pem", root->certPem + leaf->certPem}}, true},
        {"the second item", {leaf->der}, {{"r.pem", root->certPem}, {"l.pem", leaf->certPem}}, true},
        {"past a block that does not decode", {self->der}, {{"j.pem", junk + self->certPem}}, true},
        {"whatever the block's label", {self->der}, {{"k.pem", [&] {
             std::string pem = self->certPem;
             // This changes the BEGIN line; the CERTIFICATE left is in the END line, where rfind
             // finds it. Both must change alike, or the two labels would no longer match.
             pem.replace(pem.find("CERTIFICATE"), 11, "PUBLIC THING");
             pem.replace(pem.rfind("CERTIFICATE"), 11, "PUBLIC THING");
             return pem;
         }()}}, true},
        {"a root not sent", {leaf->der, inter->der}, {{"r.pem", root->certPem}}, false},
        {"no certificate sent", {}, {{"a.pem", self->certPem}}, false},
        {"nothing pinned", {self->der}, {}, false},
        {"no block in the text", {self->der}, {{"e.pem", "no pem here"}}, false},
        {"a prefix of the certificate", {std::string_view(self->der).substr(0, self->der.size() - 1)},
         {{"a.pem", self->certPem}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verifyPinnedCerts(c.peer, c.pinned), c.pass) << c.what;
        // Decoded once beforehand, the blocks decide alike.
        EXPECT_EQ(verifyPinnedBlocks(c.peer, PinnedBlocks(c.pinned)), c.pass) << c.what;
    }
}

// Only the leaf's key is proven in a handshake; a sent certificate above it
// counts only through an unbroken line of signatures from the leaf.
TEST_F(Pinning, ASentCertificateAboveTheLeafCountsOnlyWhenSignaturesLeadToIt) {
    struct Case {
        const char* what;
        std::vector<std::string_view> peer;
        const std::string& pinned;
        bool pass;
    };
    // Order decides, not mere presence. In leaf, root, inter the root did not sign the leaf, so
    // the line ends there and the pinned inter is not reached, although it did sign the leaf. In
    // leaf, inter, self, root the pin matches at inter, before self breaks the line.
    const Case cases[] = {
        {"the pinned root above its intermediate", {leaf->der, inter->der, root->der}, root->certPem, true},
        {"an appended copy of the pinned certificate", {leaf->der, self->der}, self->certPem, false},
        {"an issuer named by the leaf that did not sign it", {forged->der, inter->der}, inter->certPem, false},
        {"a line broken below the pin", {leaf->der, root->der, inter->der}, inter->certPem, false},
        {"a line broken above the pin", {leaf->der, inter->der, self->der, root->der}, inter->certPem, true},
        {"the pinned leaf, whatever follows", {self->der, std::string_view("junk")}, self->certPem, true},
    };
    for (const auto& c : cases) {
        std::vector<CertItem> items{{"pin.pem", c.pinned}};
        EXPECT_EQ(verifyPinnedCerts(c.peer, items), c.pass) << c.what;
        EXPECT_EQ(verifyPinnedBlocks(c.peer, PinnedBlocks(items)), c.pass) << c.what;
    }
    // A refused signature leaves nothing in OpenSSL's error queue, which the
    // handshake that called the check would read as its own failure.
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

}  // namespace
}  // namespace halvorine
