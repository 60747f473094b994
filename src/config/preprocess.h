// Configuration text (comments, include lines, continuation lines) to JSON.
#pragma once

#include <string>
#include <string_view>

#include "process/error.h"

namespace halvorine {

// The per-line punctuation check: may line follow the text built so far?
Err checkJsonError(std::string_view sofar, std::string_view line, std::string_view path, int lineNo);

// The JSON text of one file, given its text and the path it was opened as.
Result<std::string> PreprocessJson(std::string_view text, const std::string& path);

}  // namespace halvorine
