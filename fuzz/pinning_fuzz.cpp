// The pinning check with hostile PEM texts: the first two bytes (big-endian)
// split the rest into the peer's certificate bytes and the configured CA text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "tunnel/pinning.h"
#include "tunnel/tls_pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    size_t split = std::min<size_t>(static_cast<size_t>(data[0] << 8 | data[1]), input.size());
    std::string_view peer = input.substr(0, split);
    std::vector<halvorine::CertItem> items{{"fuzz.pem", std::string(input.substr(split))}};

    std::vector<std::string_view> sent;
    if (!peer.empty()) sent.push_back(peer);
    bool pass = halvorine::verifyPinnedCerts(sent, items);
    // A certificate equal to a block it holds always passes.
    halvorine::ForEachPemBlock(items[0].CertPem, [&](std::string_view, bool, std::string_view der) {
        if (!halvorine::verifyPinnedCerts({der}, items)) __builtin_trap();
        return true;
    });
    (void)pass;
    X509_STORE* store = X509_STORE_new();
    halvorine::AddPemCertificates(store, items[0].CertPem);
    X509_STORE_free(store);
    return 0;
}
