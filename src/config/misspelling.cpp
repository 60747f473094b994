/*
 * Collects near misses among ignored keys and server-verify words into one list, without failing
 * the configuration. Both kinds go through NearName, which folds letter case and "_", measures the
 * edit distance to the candidate names and keeps the nearest one within the limit.
 */
#include "config/misspelling.h"

#include <algorithm>
#include <set>

#include "base/text_case.h"
#include "config/record.h"

namespace halvorine {

namespace {

char fold(char c) { return c == '_' ? '-' : LowerAscii(c); }

std::string folded(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), fold);
    return out;
}

// Edits from a to b, counting a swap of two neighbours as one (the optimal
// string alignment distance); anything above limit is limit + 1, so that a
// long key costs nothing.
size_t editDistance(std::string_view a, std::string_view b, size_t limit) {
    size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    // Each edit changes the length by at most one, so the difference in length is a lower bound
    // and the table can be skipped.
    if (gap > limit) return limit + 1;
    // Three rows of the usual table: two back, one back, this one.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // For "cetr" against "cert" the last cell becomes before[2] + 1 = 1 instead of the 2
            // of two changed letters, which keeps it within the limit of a four-letter name.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // The two swaps move each row one step back; current then holds the oldest row, whose
        // cells the next round overwrites before reading them.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return std::min(previous[b.size()], limit + 1);
}

constexpr std::string_view kServerVerifyWords[] = {"skip", "cert"};

void checkWord(std::vector<Misspelling>& out, const std::string& path, const std::string& value,
               std::span<const std::string_view> words) {
    std::string word = NormalisedWord(value);
    // An empty word is four edits away from "skip" and "cert", beyond their limit of 1, so an
    // unset key reports nothing.
    if (std::optional<std::string_view> meant = NearName(word, words)) {
        out.push_back(Misspelling{true, path, value, *meant});
    }
}

}  // namespace

std::optional<std::string_view> NearName(std::string_view written, std::span<const std::string_view> names) {
    std::string key = folded(written);
    std::optional<std::string_view> best;
    size_t bestDistance = 0;
    for (std::string_view name : names) {
        // An exact match ends the search even after an earlier near one. "_" is not folded here,
        // so "server_name" passes this test against "server-name" and is then reported at distance
        // 0.
        if (EqualIgnoringCase(written, name)) return std::nullopt;
        size_t limit = name.size() <= 4 ? 1 : 2;
        size_t distance = editDistance(key, folded(name), limit);
        if (distance <= limit && (!best || distance < bestDistance)) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

std::vector<Misspelling> Misspellings(std::span<const UnknownKey> unknownKeys, const Config& record) {
    std::vector<Misspelling> out;
    std::set<std::string_view> named;  // a key repeated in one object is named once
    for (const UnknownKey& unknown : unknownKeys) {
        std::optional<std::string_view> meant = NearName(unknown.key, unknown.fields);
        // The path is inserted only once a name was found, so a key without a near name takes no
        // place in the set.
        if (meant && named.insert(unknown.path).second) out.push_back(Misspelling{false, unknown.path, {}, *meant});
    }
    for (size_t i = 0; i < Items(record.Tunnels).size(); ++i) {
        const Tunnel& tunnel = Items(record.Tunnels)[i];
        std::string at = "tunnels[" + std::to_string(i) + "].";
        checkWord(out, at + "connect.server-verify", tunnel.Connect.ServerVerify, kServerVerifyWords);
    }
    return out;
}

}  // namespace halvorine
