/*
 * Reads and writes PEM text. PemDecode looks line by line for a BEGIN line and hands the text
 * behind it to decodeBody, which collects the headers, finds the END line and has the contents
 * between them decoded from base64. PemDecodeAll repeats this from where the last block ended. The
 * readers shorten views from the front instead of copying lines, and a block that fails to decode
 * is passed over without an error. PemEncode goes the other way.
 */
#include "credentials/pem.h"

#include <array>
#include <cstdint>

namespace halvorine {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Carriage return counts as blank, so lines ending in CR LF read the same as lines ending in LF.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    s = trimRight(s);
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    return s;
}

// Splits off the first line (without its line feed and trailing blanks).
std::string_view takeLine(std::string_view& text) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a line feed uses up the whole text, so loops over takeLine come to an
    // end.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    return trimRight(line);
}

// Standard base64 with padding; blanks and line breaks between characters are
// ignored. Returns nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text) {
    static const std::array<int8_t, 256> value = [] {
        std::array<int8_t, 256> v{};
        v.fill(-1);
        for (size_t i = 0; i < kBase64.size(); ++i) v[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
        return v;
    }();
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t group = 0;
    int count = 0;    // characters in the current group of four
    int padding = 0;  // '=' seen; only more '=' and white space may follow
    for (char c : text) {
        if (isBlank(c) || c == '\n') continue;
        if (c == '=') {
            // One character carries only 6 bits, less than a byte. As count returns to 0 after a
            // full group, this also refuses a third '=' or one that follows a complete group.
            if (count < 2) return std::nullopt;
            ++padding;
            if (++count == 4) count = 0;
            continue;
        }
        int8_t v = value[static_cast<unsigned char>(c)];
        if (v < 0 || padding > 0) return std::nullopt;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            // The casts keep the low 8 bits, so each shift picks one byte of the 24.
            out.push_back(static_cast<char>(group >> 16));
            out.push_back(static_cast<char>(group >> 8));
            out.push_back(static_cast<char>(group));
            group = 0;
            count = 0;
        }
    }
    // The last group must be filled up with '=': "QUI=" decodes, "QUI" does not.
    if (count != 0) return std::nullopt;
    if (padding == 1) {
        // Three characters carried 18 bits: two bytes.
        group >>= 2;
        out.push_back(static_cast<char>(group >> 8));
        out.push_back(static_cast<char>(group));
    } else if (padding == 2) {
        // Two characters carried 12 bits: one byte. "QQ==" gives 16 << 6 | 16 = 1040, and 1040 >>
        // 4 is 65, the letter A.
        group >>= 4;
        out.push_back(static_cast<char>(group));
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give 6 / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t g = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += {kBase64[g >> 18], kBase64[(g >> 12) & 63], kBase64[(g >> 6) & 63], kBase64[g & 63]};
    }
    if (size_t left = bytes.size() - i; left > 0) {
        uint32_t g = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) g |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        // The missing bytes count as zero bits, and '=' stands for the characters that hold none
        // of the data.
        out += {kBase64[g >> 18], kBase64[(g >> 12) & 63], left == 2 ? kBase64[(g >> 6) & 63] : '=', '='};
    }
    return out;
}

// Decodes a block whose BEGIN line has just been taken from text; on success
// text is left behind the END line.
std::optional<PemBlock> decodeBody(std::string type, std::string_view& text) {
    PemBlock block;
    block.type = std::move(type);
    // Works on a copy, so that text stays where it was if the block turns out to be malformed.
    std::string_view body = text;
    for (;;) {
        if (body.empty()) return std::nullopt;
        std::string_view next = body;
        std::string_view line = takeLine(next);
        size_t colon = line.find(':');
        // Trimmed: a line that would read as the END line once written back
        // without its leading white space ends the headers here too.
        if (colon == std::string_view::npos || trim(line).starts_with(kEnd)) break;
        block.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        body = next;
    }
    // The label must repeat the BEGIN type exactly. An empty line after the headers is still in
    // body, and base64Decode skips it.
    const std::string endLine = std::string(kEnd) + block.type + std::string(kDashes);
    std::string_view contents = body;
    size_t contentsSize = 0;
    for (;;) {
        if (body.empty()) return std::nullopt;
        // body is always a tail of contents, so the difference in size is the offset of the line
        // about to be taken.
        size_t lineStart = contents.size() - body.size();
        std::string_view line = takeLine(body);
        if (line.starts_with(kEnd)) {
            if (line != endLine) return std::nullopt;
            contentsSize = lineStart;
            break;
        }
    }
    std::optional<std::string> bytes = base64Decode(contents.substr(0, contentsSize));
    if (!bytes) return std::nullopt;
    block.bytes = std::move(*bytes);
    text = body;
    return block;
}

}  // namespace

// The first header with exactly this key wins, case included. The pointer refers into the block
// and is good only while its headers stay unchanged.
const std::string* PemBlock::header(std::string_view key) const {
    for (const auto& [k, v] : headers) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::optional<PemBlock> PemDecode(std::string_view text, std::string_view* rest) {
    std::string_view scan = text;
    while (!scan.empty()) {
        std::string_view line = takeLine(scan);
        if (!line.starts_with(kBegin) || line.size() < kBegin.size() + kDashes.size() || !line.ends_with(kDashes)) {
            continue;
        }
        // The size test above keeps this length from wrapping around; "-----BEGIN -----" gives an
        // empty type.
        std::string type(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
        // A copy, so after a malformed block the search goes on from the line behind its BEGIN
        // line, and a good block further down is still found.
        std::string_view after = scan;
        if (std::optional<PemBlock> block = decodeBody(std::move(type), after)) {
            if (rest) *rest = after;
            return block;
        }
    }
    if (rest) *rest = text;
    return std::nullopt;
}

// Each block found moves text behind its END line, so no block is read twice and the loop ends
// when PemDecode finds no more.
std::vector<PemBlock> PemDecodeAll(std::string_view text) {
    std::vector<PemBlock> blocks;
    while (std::optional<PemBlock> block = PemDecode(text, &text)) blocks.push_back(std::move(*block));
    return blocks;
}

std::string PemEncode(const PemBlock& block) {
    std::string out = std::string(kBegin) + block.type + std::string(kDashes) + "\n";
    for (const auto& [key, value] : block.headers) out += key + ": " + value + "\n";
    // The empty line separates headers from contents.
    if (!block.headers.empty()) out += "\n";
    std::string encoded = base64Encode(block.bytes);
    // Lines hold 64 characters, the last one what remains: 100 characters make lines of 64 and 36.
    // Empty contents write no line.
    for (size_t i = 0; i < encoded.size(); i += 64) out += encoded.substr(i, 64) + "\n";
    return out + std::string(kEnd) + block.type + std::string(kDashes) + "\n";
}

}  // namespace halvorine
