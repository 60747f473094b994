/*
 * Checks the client-auth word and then the client-verify word of a listening side, so when both
 * are unknown only the first is reported.
 */
#include "config/access_words.h"

#include <algorithm>
#include <string>

#include "base/format.h"

namespace halvorine {

namespace {

Err checkWord(std::string_view key, const std::string& value, std::span<const std::string_view> words) {
    std::string word = NormalisedWord(value);
    // The normalised word is only compared; the message below quotes the value as written, so that
    // it can be found in the configuration.
    if (word.empty() || std::find(words.begin(), words.end(), word) != words.end()) return std::nullopt;
    std::string known;
    for (size_t i = 0; i < words.size(); ++i) {
        known += i == 0 ? "" : i + 1 == words.size() ? " or " : ", ";
        known += Quote(words[i]);
    }
    return MakeError(Format("Invalid %s %q: it takes %s", {key, value, known}));
}

}  // namespace

Err CheckAccessWords(const TCPListen& listen) {
    if (Err err = checkWord("client-auth", listen.ClientAuth, kClientAuthWords)) return err;
    return checkWord("client-verify", listen.ClientVerify, kClientVerifyWords);
}

}  // namespace halvorine
