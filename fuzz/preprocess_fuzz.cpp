// The preprocessor and the line checker on arbitrary bytes. The input is a
// small tree of files held in memory, so include lines can name anything
// without reaching the real file system: the text up to the first separator
// line "=====" is /cfg/main.json, the following pieces are the files listed in
// `names` (a.json, b.json, sub/c.json, ...), and /cfg/alias.json is a second
// name of a.json. The whole input also goes through the checker as the text
// so far and a new line, split at its first line feed.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "config/line_checker.h"
#include "config/preprocess.h"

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
};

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
    Result<std::string> json = PreprocessJson(memory.files["/cfg/main.json"].first, "/cfg/main.json", includes);
    // Pieces are joined without line feeds, whatever the input.
    if (json && json.value().find('\n') != std::string::npos) std::abort();
    return 0;
}
