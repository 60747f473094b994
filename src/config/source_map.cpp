/*
 * Maps a byte offset in joined text to file, line and column through runs, each appended where the
 * last ended, which keeps them sorted for the binary search.
 */
#include "config/source_map.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace halvorine {

std::string PlaceText(const SourcePlace& place) {
    return Format("line %d, column %d of file %s", {place.line, place.column, place.file});
}

size_t SourceMap::addFile(std::string path) {
    files_.push_back(std::move(path));
    return files_.size() - 1;
}

void SourceMap::addRun(size_t length, size_t file, int64_t line, int64_t column) {
    runs_.push_back(Run{size_, file, line, column});
    size_ += length;
}

void SourceMap::setEnd(size_t file, int64_t line, int64_t column) {
    endFile_ = file;
    endLine_ = line;
    endColumn_ = column;
}

SourcePlace SourceMap::at(size_t offset) const {
    if (files_.empty()) return {};
    // Past the last byte, the place is the one setEnd gave.
    if (offset >= size_ || runs_.empty()) return {files_[endFile_], endLine_, endColumn_};
    auto next = std::upper_bound(runs_.begin(), runs_.end(), offset,
                                 [](size_t o, const Run& run) { return o < run.offset; });
    // With runs starting at 0 and 10, offset 12 takes the second and adds 2 to its column.
    const Run& run = *std::prev(next);
    return {files_[run.file], run.line, run.column + static_cast<int64_t>(offset - run.offset)};
}

}  // namespace halvorine
