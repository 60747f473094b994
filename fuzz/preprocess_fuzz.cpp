// The preprocessor and the line checker on arbitrary bytes. The input is a
// small tree of files held in memory, so include lines can name anything
// without reaching the real file system: the text up to the first separator
// line "=====" is /cfg/main.json, the following pieces are the files listed in
// `names` (a.json, b.json, sub/c.json, ...), and /cfg/alias.json is a second
// name of a.json. The whole input also goes through the checker as the text
// so far and a new line, split at its first line feed. Every byte of the
// output must map to the very same byte of a line of one of the files, and
// the output must decode, or fail to, without harm when errors name places.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/line_checker.h"
#include "config/misspelling.h"
#include "config/preprocess.h"
#include "config/record_json.h"

using namespace halvorine;

namespace {

constexpr std::string_view separator = "\n=====\n";
constexpr const char* names[] = {"/cfg/main.json", "/cfg/a.json", "/cfg/b.json", "/cfg/sub/c.json",
                                 "/cfg/sub/d.json"};

struct MemoryFiles {
    std::map<std::string, std::pair<std::string, uint64_t>> files;  // path: text, inode

    Result<files::Status> stat(const std::string& path) const {
        std::string name = path == "/cfg/alias.json" ? "/cfg/a.json" : path;
        if (auto it = files.find(name); it != files.end()) return files::Status{false, 1, it->second.second};
        if (name == "/" || name == "/cfg" || name == "/cfg/sub") return files::Status{true, 1, 100};
        return SystemError("stat", path, ENOENT);
    }
    Result<std::string> read(const std::string& path) const {
        std::string name = path == "/cfg/alias.json" ? "/cfg/a.json" : path;
        if (auto it = files.find(name); it != files.end()) return it->second.first;
        return SystemError("open", path, ENOENT);
    }

    // The line numbered line of the file at path (from 1), or null.
    std::optional<std::string_view> line(std::string_view path, int64_t line) const {
        std::string name = path == "/cfg/alias.json" ? "/cfg/a.json" : std::string(path);
        auto it = files.find(name);
        if (it == files.end() || line < 1) return std::nullopt;
        std::vector<std::string_view>& lines = lines_[name];
        if (lines.empty()) {
            std::string_view text = it->second.first;
            for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
                lines.push_back(text.substr(0, end));
            }
            lines.push_back(text);
        }
        if (static_cast<size_t>(line) > lines.size()) return std::nullopt;
        return lines[line - 1];
    }

private:
    mutable std::map<std::string, std::vector<std::string_view>> lines_;
};

void checkPlaces(const MemoryFiles& memory, const Preprocessed& out) {
    if (out.places.size() != out.json.size()) std::abort();
    // Line by line, to keep the look-ups few.
    std::string_view file;
    int64_t lineNo = 0;
    std::optional<std::string_view> line;
    for (size_t i = 0; i < out.json.size(); ++i) {
        SourcePlace place = out.places.at(i);
        if (place.file != file || place.line != lineNo) {
            file = place.file;
            lineNo = place.line;
            line = memory.line(file, lineNo);
        }
        if (!line || place.column < 1 || static_cast<size_t>(place.column) > line->size()) std::abort();
        if ((*line)[place.column - 1] != out.json[i]) std::abort();
    }
    SourcePlace end = out.places.at(out.json.size());
    std::optional<std::string_view> last = memory.line(end.file, end.line);
    if (end.file != "/cfg/main.json" || !last || end.column < 1 || static_cast<size_t>(end.column) > last->size() + 1) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    size_t lineEnd = input.find('\n');
    std::string_view sofar = input.substr(0, lineEnd);
    std::string_view line = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
    (void)checkJsonError(sofar, line, "/cfg/main.json", 1);

    MemoryFiles memory;
    uint64_t inode = 1;
    for (const char* name : names) {
        size_t end = input.find(separator);
        memory.files[name] = {std::string(input.substr(0, end)), inode++};
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + separator.size());
    }
    IncludeFiles includes{[&](const std::string& p) { return memory.stat(p); },
                          [&](const std::string& p) { return memory.read(p); }};
    Result<Preprocessed> out = PreprocessJson(memory.files["/cfg/main.json"].first, "/cfg/main.json", includes);
    if (!out) return 0;
    // Pieces are joined without line feeds, whatever the input.
    if (out.value().json.find('\n') != std::string::npos) std::abort();
    checkPlaces(memory, out.value());
    Config record;
    std::vector<UnknownKey> unknownKeys;
    if (!DecodeConfig(out.value().json, out.value().places, record, unknownKeys)) {
        (void)Misspellings(unknownKeys, record);
    }
    return 0;
}
