/*
 * Builds a TLS certificate from a certificate text and a key text and checks that the two belong
 * together. The key text is first cut down to its first PEM block, decrypted if that block has a
 * DEK-Info header, and encoded again. Chain and key are then parsed separately, and the key is
 * compared with the first certificate, the leaf. The first failure ends the work, so a decryption
 * error comes ahead of any complaint about the certificates, and those come ahead of other key
 * errors.
 */
#include "credentials/key_pair.h"

#include <optional>
#include <string>
#include <vector>

#include <openssl/decoder.h>

#include "base/format.h"
#include "base/secret.h"
#include "credentials/certificates.h"
#include "credentials/legacy_pem.h"
#include "credentials/openssl_util.h"
#include "credentials/pem.h"

namespace halvorine {

namespace {

// The space before the suffix lets "RSA PRIVATE KEY" through but not "XPRIVATE KEY". "ENCRYPTED
// PRIVATE KEY" passes too, so parseKey turns it away separately.
bool isPrivateKeyType(std::string_view type) { return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY"); }

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
    return out;
}

// One CERTIFICATE block that does not parse fails the whole chain, unlike in CertificatesFromPem.
// A successful result has at least one certificate, which parsePair relies on when it takes the
// front.
Result<std::vector<X509Ptr>> parseChain(std::string_view certPem) {
    std::vector<X509Ptr> chain;
    std::vector<std::string> skipped;
    bool sawKey = false;
    int index = 0;
    for (const PemBlock& block : PemDecodeAll(certPem)) {
        if (block.type != "CERTIFICATE") {
            sawKey = sawKey || isPrivateKeyType(block.type);
            skipped.push_back(Quote(block.type));
            continue;
        }
        X509Ptr cert = ParseCertificateDer(block.bytes);
        if (!cert) {
            // index counts certificates, not blocks, and the leaf is 0: a key block, a good
            // certificate and a bad one report certificate 1.
            return MakeError(index == 0 ? std::string("x509: malformed certificate")
                                        : Format("x509: malformed certificate %d of the chain", {index}));
        }
        chain.push_back(std::move(cert));
        ++index;
    }
    // Blocks of other types are tolerated once there is a certificate; they matter only for
    // choosing the error below.
    if (!chain.empty()) return chain;
    if (sawKey) return MakeError("tls: found a private key but no certificate in the certificate text; were the two swapped?");
    if (!skipped.empty()) {
        return MakeError("tls: found no CERTIFICATE block in the certificate text, only " + joined(skipped));
    }
    return MakeError("tls: found no PEM data in the certificate text");
}

// Refuses every request for a pass phrase, so that OpenSSL never asks the
// terminal by itself.
int refusePassphrase(char*, size_t, size_t*, const OSSL_PARAM*, void*) { return 0; }

Result<PKeyPtr> parseKey(std::string_view keyPem) {
    std::optional<PemBlock> block = PemDecode(keyPem);
    if (!block) return MakeError("tls: found no PEM data in the key text");
    // Declared after block, so it is destroyed first, while the bytes still exist.
    WipeOnExit wipe(block->bytes);
    if (block->type == "CERTIFICATE") return MakeError("tls: found a certificate rather than a private key in the key text");
    if (!isPrivateKeyType(block->type)) {
        return MakeError(Format("tls: the key text holds a %q block rather than a private key", {block->type}));
    }
    if (block->type == "ENCRYPTED PRIVATE KEY") return MakeError("tls: encrypted PKCS#8 private keys are not supported");

    // PKCS#1, SEC1 and PKCS#8 alike: the DER decoders find out which.
    EVP_PKEY* raw = nullptr;
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr);
    if (!ctx) return MakeError("tls: cannot set up the private key decoder");
    OSSL_DECODER_CTX_set_passphrase_cb(ctx, refusePassphrase, nullptr);
    const auto* data = reinterpret_cast<const unsigned char*>(block->bytes.data());
    size_t left = block->bytes.size();
    bool ok = OSSL_DECODER_from_data(ctx, &data, &left) == 1;
    OSSL_DECODER_CTX_free(ctx);
    // Owned before the checks, so a key that decoded with bytes left over is released on the error
    // return as well.
    PKeyPtr key(raw);
    if (!ok || !key || left != 0) return MakeError("tls: failed to parse private key");
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_EC:
        case EVP_PKEY_ED25519:
            return key;
        default:
            return MakeError("tls: unsupported private key type (only RSA, ECDSA and Ed25519 keys are)");
    }
}

// The certificate chain and the private key, which must belong to the leaf.
Result<TlsCertificate> parsePair(std::string_view certPem, std::string_view keyPem) {
    Result<std::vector<X509Ptr>> chain = parseChain(certPem);
    if (!chain) return chain.error();
    Result<PKeyPtr> key = parseKey(keyPem);
    if (!key) return key.error();

    X509Ptr& leaf = chain.value().front();
    // Borrowed from the certificate: it must not be freed, and it lives only as long as the leaf
    // does.
    EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
    if (!pub) return MakeError("x509: cannot read the public key of the certificate");
    int type = EVP_PKEY_get_base_id(pub);
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519) {
        return MakeError("tls: unsupported public key type in the certificate");
    }
    if (type != EVP_PKEY_get_base_id(key.value().get())) {
        return MakeError("tls: private key type does not match public key type");
    }
    // Only 1 means equal; a mismatch gives 0 and a failed comparison a negative value, so testing
    // for zero would accept errors.
    if (EVP_PKEY_eq(pub, key.value().get()) != 1) return MakeError("tls: private key does not match public key");

    TlsCertificate out;
    out.leaf = std::move(leaf);
    // Starts at 1 because leaf refers to slot 0, which has just been moved from.
    for (size_t i = 1; i < chain.value().size(); ++i) out.chain.push_back(std::move(chain.value()[i]));
    out.key = std::move(key.value());
    return out;
}

}  // namespace

Result<TlsCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase) {
    // Covers the decoder calls in parseKey, which has no error scope of its own.
    OpenSslErrorScope errors;
    // Only the first block of the key text counts, whatever follows it.
    std::string keyText;
    WipeOnExit wipeText(keyText);
    if (std::optional<PemBlock> block = PemDecode(keyPem)) {
        WipeOnExit wipeBlock(block->bytes);
        if (block->header("DEK-Info")) {
            Result<std::string> plain = DecryptLegacyPemBlock(*block, passphrase);
            if (!plain) return plain.error();
            // Written without headers, since the bytes are plain DER now and DEK-Info no longer
            // describes them.
            PemBlock clear{block->type, {}, std::move(plain.value())};
            WipeOnExit wipeClear(clear.bytes);
            keyText = PemEncode(clear);
        } else {
            keyText = PemEncode(*block);
        }
    }
    // If the key text held no block, keyText is still empty here and parseKey reports the missing
    // PEM data.
    return parsePair(certPem, keyText);
}

}  // namespace halvorine
