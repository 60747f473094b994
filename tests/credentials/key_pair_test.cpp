#include "credentials/key_pair.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "credentials/certificates.h"
#include "credentials/pem.h"
#include "support/openssl_credentials.h"

namespace halvorine {
namespace {

using test::TestCredentials;

const TestCredentials& creds() { return TestCredentials::Get(); }

std::string privateDer(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    int n = i2d_PrivateKey(key, &out);
    std::string der(reinterpret_cast<char*>(out), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(out);
    return der;
}

// The error's text; a wrong pass phrase, which credential resolution acts on,
// must also be of its kind, and nothing else may be.
std::string errorOf(std::string_view cert, std::string_view key, std::string_view pass = "") {
    Result<TlsCertificate> r = X509KeyPair(cert, key, pass);
    if (r.ok()) return "<loaded>";
    EXPECT_EQ(r.error().is(ErrorKind::WrongPassphrase), r.error().text == kDecryptionPasswordIncorrect);
    return r.error().text;
}

struct ClearCase {
    const char* cert;
    const char* key;
    int keyType;
};

TEST(KeyPairTest, LoadsEveryKeyTypeInEveryClearForm) {
    const ClearCase cases[] = {
        {"rsa.pem", "rsa.key", EVP_PKEY_RSA},   // PKCS#1
        {"rsa.pem", "rsa.pk8", EVP_PKEY_RSA},   // PKCS#8
        {"ec.pem", "ec.key", EVP_PKEY_EC},      // SEC1
        {"ec.pem", "ec.pk8", EVP_PKEY_EC},      // PKCS#8
        {"ed.pem", "ed.key", EVP_PKEY_ED25519}, // PKCS#8
    };
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + c.key);
        Result<TlsCertificate> r = X509KeyPair(creds().Text(c.cert), creds().Text(c.key), "");
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(EVP_PKEY_get_base_id(r.value().key.get()), c.keyType);
        std::vector<X509Ptr> expected = CertificatesFromPem(creds().Text(c.cert));
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(X509_cmp(r.value().leaf.get(), expected[0].get()), 0);
        EXPECT_TRUE(r.value().chain.empty());
    }
}

TEST(KeyPairTest, KeepsTheChainBehindTheLeafInOrder) {
    Result<TlsCertificate> r = X509KeyPair(creds().Text("chain.pem"), creds().Text("rsa.key"), "");
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_EQ(r.value().chain.size(), 1u);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(r.value().chain[0].get()), subject, sizeof subject);
    EXPECT_STREQ(subject, "/CN=halvorine test CA");
}

TEST(KeyPairTest, EveryLegacyCipherDecryptsToTheClearKey) {
    Result<TlsCertificate> clear = X509KeyPair(creds().Text("rsa.pem"), creds().Text("rsa.key"), "");
    ASSERT_TRUE(clear.ok());
    for (const auto& c : test::LegacyCiphers()) {
        SCOPED_TRACE(c.dekName);
        std::string keyText = creds().Text(std::string("rsa") + c.option + ".key");
        std::optional<PemBlock> block = PemDecode(keyText);
        ASSERT_TRUE(block && block->header("DEK-Info"));
        EXPECT_TRUE(block->header("DEK-Info")->starts_with(std::string(c.dekName) + ","));

        Result<TlsCertificate> r = X509KeyPair(creds().Text("rsa.pem"), keyText, test::kTestPassphrase);
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(privateDer(r.value().key.get()), privateDer(clear.value().key.get()));
    }
}

TEST(KeyPairTest, WrongOrEmptyPassPhraseIsReportedAsSuch) {
    for (const auto& c : test::LegacyCiphers()) {
        SCOPED_TRACE(c.dekName);
        std::string keyText = creds().Text(std::string("rsa") + c.option + ".key");
        for (const char* pass : {"", "wrong", "test pass phrase ", "Test pass phrase"}) {
            EXPECT_EQ(errorOf(creds().Text("rsa.pem"), keyText, pass), kDecryptionPasswordIncorrect) << pass;
        }
    }
    EXPECT_EQ(errorOf(creds().Text("ec.pem"), creds().Text("ec-aes256.key"), "nope"), kDecryptionPasswordIncorrect);
    EXPECT_EQ(errorOf(creds().Text("ec.pem"), creds().Text("ec-aes256.key"), test::kTestPassphrase), "<loaded>");
}

TEST(KeyPairTest, WrongPassPhraseIsRecognisedEvenBehindValidLookingPadding) {
    // About one wrong pass phrase in 256 decrypts to bytes that end in valid
    // padding; those must still count as wrong, or the user is never asked.
    std::string keyText = creds().Text("rsa-aes128.key"), cert = creds().Text("rsa.pem");
    int notRecognised = 0;
    for (int i = 0; i < 3000; ++i) {
        if (errorOf(cert, keyText, "wrong " + std::to_string(i)) != kDecryptionPasswordIncorrect) ++notRecognised;
    }
    EXPECT_EQ(notRecognised, 0);
}

TEST(KeyPairTest, ClearKeyIgnoresAPassPhrase) {
    EXPECT_EQ(errorOf(creds().Text("ec.pem"), creds().Text("ec.key"), "anything"), "<loaded>");
}

TEST(KeyPairTest, OnlyTheFirstBlockOfTheKeyTextCounts) {
    std::string comment = "# made for the test\nBag Attributes: none\n";
    EXPECT_EQ(errorOf(creds().Text("ec.pem"), comment + creds().Text("ec.key")), "<loaded>");
    // Whatever follows the first block is dropped, a second key included.
    EXPECT_EQ(errorOf(creds().Text("ec.pem"), creds().Text("ec.key") + "junk\n" + creds().Text("rsa.key")),
              "<loaded>");
    EXPECT_EQ(errorOf(creds().Text("rsa.pem"), creds().Text("ec.key") + creds().Text("rsa.key")),
              "tls: private key type does not match public key type");
    // A parameters block ahead of the key hides the key.
    EXPECT_EQ(errorOf(creds().Text("ec.pem"), creds().Text("ec-params.key")),
              "tls: the key text holds a \"EC PARAMETERS\" block rather than a private key");
}

TEST(KeyPairTest, EachFailureHasItsOwnText) {
    const std::string rsaPem = creds().Text("rsa.pem"), rsaKey = creds().Text("rsa.key");
    std::string des3 = creds().Text("rsa-des3.key");
    std::string unknownCipher = des3;
    unknownCipher.replace(unknownCipher.find("DES-EDE3-CBC"), 12, "BF-CBC");
    std::optional<PemBlock> block = PemDecode(des3);
    ASSERT_TRUE(block);
    block->bytes.pop_back();
    std::string truncated = PemEncode(*block);

    const struct {
        std::string cert, key, want;
    } cases[] = {
        {rsaPem, "", "tls: found no PEM data in the key text"},
        {"", rsaKey, "tls: found no PEM data in the certificate text"},
        {rsaKey, rsaPem, "tls: found a private key but no certificate in the certificate text; were the two swapped?"},
        {creds().Text("ec-params.key").substr(0, 80), rsaKey,
         "tls: found no CERTIFICATE block in the certificate text, only \"EC PARAMETERS\""},
        {rsaPem, rsaPem, "tls: found a certificate rather than a private key in the key text"},
        {rsaPem, creds().Text("ec.key"), "tls: private key type does not match public key type"},
        {creds().Text("ec.pem"), creds().Text("ca.key"), "tls: private key does not match public key"},
        {rsaPem, unknownCipher, "x509: unknown PEM encryption cipher \"BF-CBC\""},
        {rsaPem, truncated, "x509: encrypted PEM data is not a multiple of the block size"},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", rsaKey, "x509: malformed certificate"},
        {rsaPem, "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n", "tls: failed to parse private key"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.cert, c.key, "pass"), c.want);
}

TEST(KeyPairTest, LeavesNoOpenSslErrorsBehind) {
    ERR_put_error(ERR_LIB_USER, 0, 1, __FILE__, __LINE__);
    EXPECT_NE(errorOf("", ""), "<loaded>");
    EXPECT_NE(errorOf(creds().Text("rsa.pem"), creds().Text("rsa-des.key"), "wrong"), "<loaded>");
    EXPECT_NE(errorOf(creds().Text("rsa.pem"), "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n"),
              "<loaded>");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace halvorine
