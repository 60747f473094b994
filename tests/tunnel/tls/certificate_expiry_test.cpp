// The earliest end of the certificates of PEM texts.
#include "tunnel/tls/certificate_expiry.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "support/pki.h"

namespace halvorine {
namespace {

// The certificate's end in seconds since the epoch. ASN1_TIME_to_tm gives UTC, so timegm has to
// convert it; mktime would shift it by the local zone.
int64_t NotAfter(const test::Credential& credential) {
    std::tm when{};
    EXPECT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(credential.cert.get()), &when), 1);
    return static_cast<int64_t>(timegm(&when));
}

TEST(CertificateExpiry, TheEarliestEndOfEveryCertificateOfTheText) {
    test::Credential root = test::MakeRoot("root");
    test::Credential leaf = test::MakeLeaf(root, "leaf");
    // The expected end is worked out, so the test does not depend on which of the two certificates
    // ends first.
    int64_t earliest = std::min(NotAfter(root), NotAfter(leaf));
    const struct {
        const char* name;
        std::string text;
        std::optional<int64_t> earlier;
        std::optional<int64_t> expected;
    } cases[] = {
        {"one certificate", leaf.certPem, std::nullopt, NotAfter(leaf)},
        {"a chain", leaf.certPem + root.certPem, std::nullopt, earliest},
        {"with a key and text around", "text\n" + leaf.keyPem + leaf.certPem + "more", std::nullopt, NotAfter(leaf)},
        {"no certificate", leaf.keyPem, std::nullopt, std::nullopt},
        {"a block that does not decode", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         std::nullopt, std::nullopt},
        {"an earlier end handed in", leaf.certPem, 1000, 1000},
        {"a later end handed in", leaf.certPem, NotAfter(leaf) + 1, NotAfter(leaf)},
        {"nothing but the end handed in", "", 1000, 1000},
    };
    // The end handed in joins the minimum like one more certificate: 1000 beats the leaf's end,
    // the leaf's beats one a second later, and without a readable certificate the result is
    // whatever was handed in.
    for (const auto& c : cases) EXPECT_EQ(EarliestNotAfter(c.text, c.earlier), c.expected) << c.name;
}

}  // namespace
}  // namespace halvorine
