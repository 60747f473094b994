// The custom TLS settings text: parsed, then applied to a server and a
// client context, as the tunnel sides do.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <openssl/ssl.h>

#include "tunnel/tls/custom_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    static SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    std::string_view text(reinterpret_cast<const char*>(data), size);
    halvorine::ParsedCustom parsed = halvorine::ParseCustom(text);
    // An error is always one of the two forms the operator is told of.
    if (parsed.err && parsed.err->text.rfind("Invalid custom setting: \"", 0) != 0 &&
        parsed.err->text.rfind("Unknown custom setting: \"", 0) != 0) {
        __builtin_trap();
    }
    halvorine::ApplyCustomSettings(parsed.settings, server);
    halvorine::ApplyCustomSettings(parsed.settings, client);
    return 0;
}
