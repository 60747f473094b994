// The per-line punctuation check of configuration files: a test on two
// characters (the last one of the JSON built so far and the first one of the
// next line) that catches a missing or extra comma, a missing colon, or a
// bracket or quotation mark in the wrong place, and names the line and file.
// It is not a parser; the JSON decoder finds the rest.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace halvorine {

// Absent when line may follow sofar. lineNo counts from 1 within path; both
// serve only the message.
Err checkJsonError(std::string_view sofar, std::string_view line, std::string_view path, int64_t lineNo);

}  // namespace halvorine
