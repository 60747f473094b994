// PEM blocks: "-----BEGIN TYPE-----", optional "Key: value" header lines,
// base64 contents, "-----END TYPE-----". Key texts, certificate chains, CA
// files and pinned certificates all arrive in this form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorine {

struct PemBlock {
    std::string type;                                          // "RSA PRIVATE KEY"
    std::vector<std::pair<std::string, std::string>> headers;  // in the order written
    std::string bytes;                                         // the decoded contents (DER)

    // The value of the first header named key, or null.
    const std::string* header(std::string_view key) const;
};

// Decodes the first well-formed block in text and sets *rest to the text
// after it. Text before the block is passed over, and so is a block that does
// not decode (no matching END line, bad base64): the search goes on behind
// its BEGIN line. No block at all: nullopt, and *rest is the whole text.
std::optional<PemBlock> PemDecode(std::string_view text, std::string_view* rest = nullptr);

// Every block of text, in order, as PemDecode finds them one after the other.
std::vector<PemBlock> PemDecodeAll(std::string_view text);

// The PEM text of block: headers as given, then a blank line when there are
// any, and base64 lines of 64 characters.
std::string PemEncode(const PemBlock& block);

}  // namespace halvorine
