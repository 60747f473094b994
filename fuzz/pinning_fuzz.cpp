// The pinning check with hostile PEM texts and chains: the first two bytes
// (big-endian) split the rest into the peer's certificates, DER elements one
// after the other, and the configured CA text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "tunnel/tls/pinning.h"
#include "tunnel/tls/tls_pem.h"

namespace {

// What does not read as one more element ends the chain whole.
std::vector<std::string_view> Elements(std::string_view bytes) {
    std::vector<std::string_view> out;
    while (!bytes.empty()) {
        const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
        const unsigned char* p = start;
        long length = 0;
        int tag = 0, cls = 0;
        int flags = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(bytes.size()));
        size_t size = static_cast<size_t>(p - start) + static_cast<size_t>(length);
        if ((flags & 0x80) || size == 0 || size > bytes.size()) size = bytes.size();
        out.push_back(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    ERR_clear_error();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using halvorine::verifyPinnedCerts;
    if (size < 2) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    size_t split = std::min<size_t>(static_cast<size_t>(data[0] << 8 | data[1]), input.size());
    std::vector<std::string_view> chain = Elements(input.substr(0, split));
    std::vector<halvorine::CertItem> items{{"fuzz.pem", std::string(input.substr(split))}};

    bool sent = verifyPinnedCerts(chain, items);
    // The blocks decoded beforehand decide as the texts do.
    if (halvorine::verifyPinnedBlocks(chain, halvorine::PinnedBlocks(items)) != sent) __builtin_trap();
    // A leaf equal to a block passes, whatever follows it.
    halvorine::ForEachPemBlock(items[0].CertPem, [&](std::string_view, bool, std::string_view der) {
        std::vector<std::string_view> led{der};
        led.insert(led.end(), chain.begin(), chain.end());
        if (!verifyPinnedCerts(led, items)) __builtin_trap();
        return true;
    });
    // The check leaves OpenSSL's error queue as it found it.
    if (ERR_peek_error() != 0) __builtin_trap();
    X509_STORE* store = X509_STORE_new();
    halvorine::AddPemCertificates(store, items[0].CertPem);
    X509_STORE_free(store);
    return 0;
}
