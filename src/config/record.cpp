/*
 * Builds two strings afresh from record values on each call: a word's comparison form and a
 * tunnel's label.
 */
#include "config/record.h"

#include "base/format.h"
#include "base/text_case.h"
#include "base/white_space.h"

namespace halvorine {

std::string NormalisedWord(std::string_view word) { return LowerAscii(TrimSpace(word)); }

std::string Tunnel::Name() const {
    return Format("<%s:%d -> %s:%d>", {Listen.Addr, Listen.Port, Connect.Addr, Connect.Port});
}

}  // namespace halvorine
