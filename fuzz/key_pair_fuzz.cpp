// The key pair loader and the PEM reader on arbitrary input. An input is a
// pass phrase length byte, the pass phrase, the certificate text, a NUL and
// the key text. Besides not crashing, every block the reader finds must come
// back unchanged through the writer and the reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credentials/certificates.h"
#include "credentials/key_pair.h"
#include "credentials/pem.h"

using namespace halvorine;

namespace {

void checkRoundTrip(std::string_view text) {
    for (const PemBlock& block : PemDecodeAll(text)) {
        std::string again = PemEncode(block);
        std::optional<PemBlock> back = PemDecode(again);
        if (!back || back->type != block.type || back->headers != block.headers || back->bytes != block.bytes) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    size_t passSize = std::min<size_t>(static_cast<unsigned char>(input[0]) % 32, input.size() - 1);
    std::string_view passphrase = input.substr(1, passSize);
    std::string_view texts = input.substr(1 + passSize);
    size_t nul = texts.find('\0');
    std::string_view certPem = texts.substr(0, nul);
    std::string_view keyPem = nul == std::string_view::npos ? std::string_view() : texts.substr(nul + 1);

    checkRoundTrip(certPem);
    checkRoundTrip(keyPem);
    (void)CertificatesFromPem(certPem);
    Result<TlsCertificate> pair = X509KeyPair(certPem, keyPem, passphrase);
    if (pair.ok() && (!pair.value().leaf || !pair.value().key)) std::abort();
    return 0;
}
