#include "credentials/ticket_keys.h"

#include <algorithm>
#include <cstring>

#include "base/secret.h"
#include "base/white_space.h"

namespace halvorine {

TicketKey::~TicketKey() {
    WipeBytes(aes.data(), aes.size());
    WipeBytes(hmac.data(), hmac.size());
}

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

Error lineError(const std::string& file, int line, const std::string& what) {
    return MakeError("file " + file + " line " + std::to_string(line) + ": " + what);
}

}  // namespace

bool DecodeBase64(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        unsigned value = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            bool padded = last && j >= 4 - padding;
            int s = padded ? 0 : sextet(text[i + j]);
            if (s < 0) return false;
            value = value << 6 | static_cast<unsigned>(s);
        }
        std::size_t bytes = last ? 3 - padding : 3;
        // Bits below the last byte must be zero, so that one text means one key.
        if (bytes < 3 && (value & ((1U << (8 * (3 - bytes))) - 1)) != 0) return false;
        for (std::size_t k = 0; k < bytes; ++k) out += static_cast<char>(value >> (16 - 8 * k) & 0xff);
    }
    return true;
}

Result<std::vector<TicketKey>> ParseTicketKeys(std::string_view text, const std::string& file) {
    constexpr std::size_t kMaxFile = std::size_t{64} * 1024;
    if (text.size() > kMaxFile) return MakeError("file " + file + ": larger than " + std::to_string(kMaxFile) + " bytes");
    std::vector<TicketKey> keys;
    std::vector<int> lines;  // where each key was
    std::string bytes;
    WipeOnExit wipe(bytes);
    int number = 0;
    while (!text.empty()) {
        ++number;
        std::size_t end = text.find('\n');
        std::string_view line = TrimSpace(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (!DecodeBase64(line, bytes)) return lineError(file, number, "the key is not base64");
        if (bytes.size() != 48 && bytes.size() != 80) {
            return lineError(file, number,
                             "the key has " + std::to_string(bytes.size()) + " bytes, where 48 or 80 are needed");
        }
        if (keys.size() == kMaxTicketKeys) {
            return lineError(file, number, "more than " + std::to_string(kMaxTicketKeys) + " keys");
        }
        TicketKey key;
        key.secretSize = bytes.size() == 48 ? 16 : 32;
        if (!keys.empty() && keys.front().secretSize != key.secretSize) {
            return lineError(file, number, "the key is not as long as the first, of line " + std::to_string(lines.front()));
        }
        const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
        std::memcpy(key.name.data(), from, kTicketKeyNameSize);
        std::memcpy(key.aes.data(), from + kTicketKeyNameSize, key.secretSize);
        std::memcpy(key.hmac.data(), from + kTicketKeyNameSize + key.secretSize, key.secretSize);
        auto same = std::find_if(keys.begin(), keys.end(), [&](const TicketKey& k) { return k.name == key.name; });
        if (same != keys.end()) {
            return lineError(file, number,
                             "the key's name is that of the key of line " + std::to_string(lines[same - keys.begin()]));
        }
        keys.push_back(key);
        lines.push_back(number);
    }
    if (keys.empty()) return MakeError("file " + file + ": no key");
    return keys;
}

}  // namespace halvorine
