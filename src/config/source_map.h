// Where each byte of preprocessed JSON came from. The preprocessor joins the
// lines of a file and of its includes into one line of JSON, so a place in
// that text means nothing to the person who wrote the files; the map turns it
// back into a file, a line and a column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvorine {

struct SourcePlace {
    std::string_view file;
    int64_t line = 0;    // from 1
    int64_t column = 0;  // in bytes, from 1
};

// "line 5, column 12 of file /etc/halvorine/config.json"
std::string PlaceText(const SourcePlace& place);

class SourceMap {
public:
    // Numbers a file for the runs that come from it.
    size_t addFile(std::string path);
    // The next length bytes (at least one) of the output are bytes of one
    // line of a file, from column on.
    void addRun(size_t length, size_t file, int64_t line, int64_t column);
    // Where the text ends, for a place past its last byte: just after the
    // last line of the first file.
    void setEnd(size_t file, int64_t line, int64_t column);

    // Bytes mapped so far: the length of the output.
    size_t size() const { return size_; }
    // The place of the byte at offset; past the end, the end.
    SourcePlace at(size_t offset) const;

private:
    struct Run {
        size_t offset;
        size_t file;
        int64_t line;
        int64_t column;
    };
    std::vector<std::string> files_;
    std::vector<Run> runs_;
    size_t size_ = 0;
    size_t endFile_ = 0;
    int64_t endLine_ = 0;
    int64_t endColumn_ = 0;
};

}  // namespace halvorine
