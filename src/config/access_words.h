// The words of the keys that decide who may use a TLS listening side. An
// unknown one used to ask for nothing, so that "mandatory" or a slip of the
// pen let every client in; the start refuses it instead.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "config/record.h"

namespace halvorine {

// "none" and the empty word ask for nothing, as an absent key does.
inline constexpr std::string_view kClientAuthWords[] = {"none", "request", "any", "optional", "required"};
inline constexpr std::string_view kClientVerifyWords[] = {"none", "cert"};

// The error that names a client-auth or client-verify word of listen that,
// after NormalisedWord, is neither empty nor one of the words its key takes;
// none when both are known. Daemon hand-off files are not asked: there the
// words keep their old reading.
Err CheckAccessWords(const TCPListen& listen);

}  // namespace halvorine
