/*
 * Builds X.509 certificates and keys in memory with OpenSSL. The public Make functions and Reissue
 * choose the key, issuer and CA role, and make does the work: it fills in the certificate, adds
 * extensions, signs and passes the result to finish, which stores it as PEM, DER and live objects.
 * A chain is made from the top down, because an issuer's Credential supplies the name, key
 * identifier and private key for the next. Failures guarded by check throw std::runtime_error.
 */
#include "support/pki.h"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace halvorine::test {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("pki: ") + what);
}

std::shared_ptr<EVP_PKEY> newKey(KeyKind kind) {
    EVP_PKEY* key = kind == KeyKind::EcP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    check(key != nullptr, "key generation");
    return {key, EVP_PKEY_free};
}

// Copies the bytes, because data points into memory the BIO owns and frees.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets values refer to the certificates: "hash" reads the subject's public key,
    // and "keyid" the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Must run after the last signature, since the PEM and DER texts are snapshots of the certificate.
// The key is written without encryption.
Credential finish(std::shared_ptr<X509> cert, std::shared_ptr<EVP_PKEY> key) {
    Credential c;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    c.certPem = bioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    c.keyPem = bioText(bio);
    BIO_free(bio);
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free. DER may hold
    // zero bytes, so the length is passed on.
    int len = i2d_X509(cert.get(), &der);
    c.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    c.cert = std::move(cert);
    c.key = std::move(key);
    return c;
}

// issuer null: self-signed with key.
Credential make(const std::string& cn, const std::shared_ptr<EVP_PKEY>& key, const Credential* issuer, bool ca,
                const std::vector<std::string>& sans) {
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    // The field counts from zero: 2 means version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit, so a first byte of 0xFF becomes 0x7F and the positive serial fits 16
    // bytes in DER without a leading zero.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starts an hour back, so a clock slightly behind still accepts the certificate; it ends two
    // days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("halvorine tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // A self-signed certificate is its own signer, so its subject must be complete before it is
    // copied as the issuer name below.
    X509* signer = issuer ? issuer->cert.get() : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // Has to come before the extensions, as the subject key identifier is a hash of this key.
    X509_set_pubkey(cert.get(), key.get());
    if (ca) {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
    }
    addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Copies the issuer's subject key identifier, which make gives to all certificates, so
    // verifiers can match the two.
    if (issuer) addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (!sans.empty()) {
        std::string list;
        for (const auto& s : sans) list += (list.empty() ? "" : ",") + s;
        addExt(cert.get(), signer, NID_subject_alt_name, list);
    }
    EVP_PKEY* signKey = issuer ? issuer->key.get() : key.get();
    // The signature covers all fields set above, so any change after this would invalidate it.
    check(X509_sign(cert.get(), signKey, EVP_sha256()) > 0, "signing");
    return finish(std::move(cert), key);
}

}  // namespace

const std::vector<std::string>& LocalNames() {
    static const std::vector<std::string> names{"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
    return names;
}

Credential MakeRoot(const std::string& cn, KeyKind kind) { return make(cn, newKey(kind), nullptr, true, {}); }

Credential MakeIntermediate(const Credential& issuer, const std::string& cn) {
    return make(cn, newKey(KeyKind::EcP256), &issuer, true, {});
}

Credential MakeLeaf(const Credential& issuer, const std::string& cn, const std::vector<std::string>& sans,
                    KeyKind kind) {
    return make(cn, newKey(kind), &issuer, false, sans);
}

Credential MakeSelfSigned(const std::string& cn, const std::vector<std::string>& sans, KeyKind kind) {
    return make(cn, newKey(kind), nullptr, false, sans);
}

// Makes a proper leaf, then signs it again with the leaf's own key. It still names issuer and
// carries its key identifier, but the signature does not verify with the issuer's key. finish runs
// again so that the texts hold the new signature.
Credential MakeForgedLeaf(const Credential& issuer, const std::string& cn, const std::vector<std::string>& sans) {
    Credential c = make(cn, newKey(KeyKind::EcP256), &issuer, false, sans);
    check(X509_sign(c.cert.get(), c.key.get(), EVP_sha256()) > 0, "signing");
    return finish(c.cert, c.key);
}

// Keeps the key and common name but takes a new serial and the given names. The result is a
// self-signed non-CA certificate, whoever issued other. The subject of other must have a common
// name, as those from make do.
Credential Reissue(const Credential& other, const std::vector<std::string>& sans) {
    X509_NAME* name = X509_get_subject_name(other.cert.get());
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    std::string cn(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                   static_cast<size_t>(ASN1_STRING_length(data)));
    return make(cn, other.key, nullptr, false, sans);
}

std::string LegacyEncryptedKeyPem(const Credential& c, const std::string& passphrase) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The traditional (not PKCS#8) writer is the one that emits DEK-Info.
    PEM_write_bio_PrivateKey_traditional(bio, c.key.get(), EVP_aes_256_cbc(),
                                         reinterpret_cast<const unsigned char*>(passphrase.data()),
                                         static_cast<int>(passphrase.size()), nullptr, nullptr);
    std::string out = bioText(bio);
    BIO_free(bio);
    return out;
}

std::string Base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus the zero EVP_EncodeBlock
    // appends: 5 bytes need 9, and the resize then trims to 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace halvorine::test
