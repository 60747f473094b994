#include "credentials/legacy_pem.h"

#include <array>
#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "base/format.h"
#include "base/secret.h"
#include "credentials/key_pair.h"
#include "credentials/openssl_util.h"

namespace halvorine {

namespace {

struct LegacyCipher {
    std::string_view name;  // as written in DEK-Info, and OpenSSL's name for it
    size_t keySize;
    size_t blockSize;       // also the size of the IV
    bool legacyProvider;    // single DES is only in OpenSSL 3's legacy provider
};

constexpr std::array<LegacyCipher, 5> kCiphers{{
    {"DES-CBC", 8, 8, true},
    {"DES-EDE3-CBC", 24, 8, false},
    {"AES-128-CBC", 16, 16, false},
    {"AES-192-CBC", 24, 16, false},
    {"AES-256-CBC", 32, 16, false},
}};

// A library context of its own with the legacy provider in it, made only when
// a key needs single DES, so that the process-wide context never offers the
// legacy algorithms to anything else.
class LegacyLibrary {
public:
    LegacyLibrary() : ctx_(OSSL_LIB_CTX_new()) {
        if (ctx_) provider_ = OSSL_PROVIDER_load(ctx_, "legacy");
    }
    ~LegacyLibrary() {
        if (provider_) OSSL_PROVIDER_unload(provider_);
        OSSL_LIB_CTX_free(ctx_);
    }
    LegacyLibrary(const LegacyLibrary&) = delete;
    LegacyLibrary& operator=(const LegacyLibrary&) = delete;

    OSSL_LIB_CTX* get() const { return provider_ ? ctx_ : nullptr; }

private:
    OSSL_LIB_CTX* ctx_;
    OSSL_PROVIDER* provider_ = nullptr;
};

std::optional<std::string> hexDecode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

// OpenSSL's legacy key derivation (EVP_BytesToKey with MD5, one round): the
// salt is the first eight bytes of the IV.
std::optional<std::string> deriveKey(std::string_view passphrase, std::string_view salt, size_t size) {
    std::string key;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestSize = 0;
    while (key.size() < size) {
        std::string input(reinterpret_cast<const char*>(digest.data()), digestSize);
        input.append(passphrase).append(salt);
        bool ok = EVP_Digest(input.data(), input.size(), digest.data(), &digestSize, EVP_md5(), nullptr) == 1;
        Wipe(input);
        if (!ok) {
            Wipe(key);
            return std::nullopt;
        }
        key.append(reinterpret_cast<const char*>(digest.data()), digestSize);
    }
    WipeBytes(digest.data(), digest.size());
    key.resize(size);
    return key;
}

// Whether data is exactly one DER SEQUENCE, as every private key is.
bool isOneDerSequence(std::string_view data) {
    if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x30) return false;
    size_t first = static_cast<unsigned char>(data[1]);
    size_t header = 2, length = first;
    if (first & 0x80) {
        size_t count = first & 0x7f;
        if (count == 0 || count > 4 || data.size() < 2 + count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = length << 8 | static_cast<unsigned char>(data[2 + i]);
        header += count;
    }
    return header + length == data.size();
}

}  // namespace

Result<std::string> DecryptLegacyPemBlock(const PemBlock& block, std::string_view passphrase) {
    const std::string* dekInfo = block.header("DEK-Info");
    if (!dekInfo) return MakeError("x509: no DEK-Info header in block");
    size_t comma = dekInfo->find(',');
    if (comma == std::string::npos) return MakeError("x509: malformed DEK-Info header");
    std::string_view name = std::string_view(*dekInfo).substr(0, comma);

    const LegacyCipher* cipher = nullptr;
    for (const LegacyCipher& c : kCiphers) {
        if (c.name == name) cipher = &c;
    }
    if (!cipher) return MakeError(Format("x509: unknown PEM encryption cipher %q", {name}));

    std::optional<std::string> iv = hexDecode(std::string_view(*dekInfo).substr(comma + 1));
    if (!iv) return MakeError("x509: malformed DEK-Info header");
    if (iv->size() != cipher->blockSize) return MakeError("x509: incorrect IV size");
    if (block.bytes.empty() || block.bytes.size() % cipher->blockSize != 0) {
        return MakeError("x509: encrypted PEM data is not a multiple of the block size");
    }

    OpenSslErrorScope errors;
    std::optional<LegacyLibrary> legacy;
    if (cipher->legacyProvider) legacy.emplace();
    OSSL_LIB_CTX* library = legacy ? legacy->get() : nullptr;
    if (legacy && !library) {
        return MakeError(Format("x509: %s needs the OpenSSL legacy provider, which did not load", {name}));
    }
    OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free> evpCipher(EVP_CIPHER_fetch(library, std::string(name).c_str(), nullptr));
    OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    if (!evpCipher || !ctx) return MakeError(Format("x509: the cipher %s is not available", {name}));

    std::optional<std::string> key = deriveKey(passphrase, std::string_view(*iv).substr(0, 8), cipher->keySize);
    if (!key) return MakeError("x509: cannot derive the decryption key");
    WipeOnExit wipeKey(*key);

    std::string plain(block.bytes.size() + cipher->blockSize, '\0');
    int outSize = 0, finalSize = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(block.bytes.data());
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    bool ok = EVP_DecryptInit_ex2(ctx.get(), evpCipher.get(), reinterpret_cast<const unsigned char*>(key->data()),
                                  reinterpret_cast<const unsigned char*>(iv->data()), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out, &outSize, in, static_cast<int>(block.bytes.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + outSize, &finalSize) == 1;
    if (!ok) {
        Wipe(plain);
        return MakeError(Format("x509: %s decryption failed", {name}));
    }
    plain.resize(static_cast<size_t>(outSize) + static_cast<size_t>(finalSize));

    // The padding tells a wrong pass phrase from a right one. A wrong one
    // still ends in valid-looking padding once in a few hundred tries, so the
    // plaintext must also be the one DER structure that a key is.
    size_t pad = plain.empty() ? 0 : static_cast<unsigned char>(plain.back());
    bool padded = pad >= 1 && pad <= cipher->blockSize && pad <= plain.size();
    for (size_t i = plain.size() - (padded ? pad : 0); padded && i < plain.size(); ++i) {
        padded = static_cast<unsigned char>(plain[i]) == pad;
    }
    if (!padded || !isOneDerSequence(std::string_view(plain).substr(0, plain.size() - pad))) {
        Wipe(plain);
        return Error{std::string(kDecryptionPasswordIncorrect), 0, ErrorKind::WrongPassphrase};
    }
    plain.resize(plain.size() - pad);
    return plain;
}

}  // namespace halvorine
