// Configuration text to JSON. Configuration files are JSON with whole-line
// comments ("#" or "//"), include lines ("%" and a file name) that splice in
// another file, continuation lines (ending in a space and a backslash) that
// let a text value run over several lines, and a punctuation check per line
// that names the line and the file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "config/source_map.h"

namespace halvorine {

// What include lines need of the file system: the system itself, or files
// held in memory for tests and fuzzing.
struct IncludeFiles {
    std::function<Result<files::Status>(const std::string& path)> stat;
    std::function<Result<std::string>(const std::string& path)> read;
};
const IncludeFiles& SystemIncludeFiles();

// Bounds on include lines in one run: the nesting depth below the first file,
// and the number of includes followed in all, so that a chain of files that
// include each other over and over cannot run away. A file that includes
// itself, directly or through others, is refused at once.
inline constexpr int kMaxIncludeDepth = 32;
inline constexpr int kMaxIncludes = 1024;

struct Preprocessed {
    std::string json;
    SourceMap places;  // every byte of json to the line it was taken from
};

// The JSON text of one file, given its text and the path it was opened as
// (relative include names are taken from its directory, and messages name
// it). The first failure of any kind, in this file or an included one, is
// returned unchanged: a missing include keeps its not-exist errno.
Result<Preprocessed> PreprocessJson(std::string_view text, const std::string& path);
Result<Preprocessed> PreprocessJson(std::string_view text, const std::string& path, const IncludeFiles& files);

}  // namespace halvorine
