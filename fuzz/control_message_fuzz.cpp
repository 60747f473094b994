// Hostile control messages decoded as requests, as replies and as the
// takeover channel's messages. Decoding may
// fail but never crash; whatever decodes encodes to a text that decodes to
// the same message, so that both ends read what the other meant.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/control_message.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

template <class Message, class Encode, class Decode>
void checkRoundTrip(std::string_view text, Encode encode, Decode decode) {
    halvorine::Result<Message> message = decode(text);
    if (!message) return;
    std::string encoded = encode(message.value());
    halvorine::Result<Message> again = decode(encoded);
    if (!again) fail("encoding does not decode", again.error().text + "\n" + encoded);
    if (!(again.value() == message.value())) fail("round trip changed the message", encoded);
    if (encode(again.value()) != encoded) fail("encoding is not stable", encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkRoundTrip<halvorine::ControlRequest>(text, halvorine::EncodeRequest, halvorine::DecodeRequest);
    checkRoundTrip<halvorine::ControlReply>(text, halvorine::EncodeReply, halvorine::DecodeReply);
    checkRoundTrip<halvorine::TakeoverMessage>(text, halvorine::EncodeTakeover, halvorine::DecodeTakeover);
    return 0;
}
