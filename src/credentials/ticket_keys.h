// The file of session ticket keys that instances behind one balancer share:
// one base64 key a line, in the layout haproxy reads from its own such file,
// so that one file serves both. The last key issues tickets; every key
// opens them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvorine {

constexpr std::size_t kTicketKeyNameSize = 16;
// Beyond what any rotation keeps, and small enough that looking a ticket's
// key up costs nothing.
constexpr std::size_t kMaxTicketKeys = 64;

// One key: 48 bytes (name, AES-128 key, 16-byte HMAC-SHA256 secret) or 80
// (name, AES-256 key, 32-byte secret). Wiped when destroyed.
struct TicketKey {
    std::array<unsigned char, kTicketKeyNameSize> name{};
    std::array<unsigned char, 32> aes{};
    std::array<unsigned char, 32> hmac{};
    std::size_t secretSize = 0;  // of aes and of hmac alike: 16 or 32

    TicketKey() = default;
    TicketKey(const TicketKey& other) = default;
    TicketKey& operator=(const TicketKey& other) = default;
    ~TicketKey();
};

// The keys of text, oldest first; blank lines and lines that start with #
// are passed over. Every fault names file and the line.
Result<std::vector<TicketKey>> ParseTicketKeys(std::string_view text, const std::string& file);

// Standard base64 with its padding, nothing else; false on any other text.
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace halvorine
