// Keys and words of a configuration that look like slips of the pen. A key
// that matches no field is ignored, and a server-verify word the system does
// not know asks for the usual verification, both without a word; when such a
// key or word is one slip away from a real one ("cets" for "certs", "skp" for
// "skip"), it most likely changes what a tunnel is, so the start names it.
// Keys far from every field stay silent: files use them for notes. (An
// unknown client-auth or client-verify word ends the start instead:
// access_words.h.)
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/record.h"
#include "config/record_json.h"

namespace halvorine {

// The name that written most likely stands for, or none. Letter case does not
// count and "_" is the same as "-"; then written may be up to one edit away
// from a name of at most four letters and two from a longer one, an edit
// being a byte added, dropped or changed, or two neighbours swapped. The
// nearest name wins, the first one on a tie. Written equal to a name but for
// letter case is that name, not a slip, and gives none.
std::optional<std::string_view> NearName(std::string_view written, std::span<const std::string_view> names);

struct Misspelling {
    bool value;              // a word in a value, else an ignored key
    std::string path;        // "tunnels[0].listen.adress"
    std::string written;     // the word as written, for a value
    std::string_view meant;  // the field or word it resembles
};

// The ignored keys that resemble a field of their object, once per path, in
// document order; then, tunnel by tunnel, the server-verify words that
// resemble one of the words it takes.
std::vector<Misspelling> Misspellings(std::span<const UnknownKey> unknownKeys, const Config& record);

}  // namespace halvorine
