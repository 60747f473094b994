#include "config/preprocess.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/white_space.h"
#include "config/line_checker.h"

namespace halvorine {

namespace {

// The JSON text of one file. The checker trims the text so far at both ends
// for every line; the white space it starts with is skipped here once, so that
// a file opening with a long run of blank-looking lines (vertical tabs, say)
// does not make every later check rescan it. A white-space character is at
// most three bytes long, so the skip is final once three bytes follow it.
class Output {
public:
    void append(std::string_view piece) {
        text_.append(piece);
        if (settled_) return;
        std::string_view rest = TrimLeftSpace(std::string_view(text_).substr(lead_));
        lead_ = text_.size() - rest.size();
        settled_ = rest.size() >= 3;
    }
    // Trims at both ends to the same text as the whole output.
    std::string_view sofar() const { return std::string_view(text_).substr(lead_); }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    size_t lead_ = 0;
    bool settled_ = false;
};

// Only these four: the start of the line and other white space stay.
std::string_view trimRightLine(std::string_view line) {
    while (!line.empty() && std::string_view("\n \r\t").find(line.back()) != std::string_view::npos) {
        line.remove_suffix(1);
    }
    return line;
}

// Where the text of a continued value starts, from its first piece: just after
// the third double quote when the piece holds a quoted key, a colon and an
// opened value; otherwise just after the first double quote (one byte past
// the end when there is none). Later pieces lose that many leading bytes.
size_t continuationColumn(std::string_view piece) {
    size_t first = piece.find('"');
    if (first == std::string_view::npos) return piece.size() + 1;
    size_t second = piece.find('"', first + 1);
    size_t third = second == std::string_view::npos ? second : piece.find('"', second + 1);
    if (third != std::string_view::npos && !piece.substr(third + 1).ends_with('\\')) return third + 1;
    return first + 1;
}

class Run {
public:
    explicit Run(const IncludeFiles& files) : files_(files) {}

    Result<std::string> file(std::string_view text, const std::string& path, int depth) {
        File state{path, places.addFile(path), depth, {}, {}, 1, 1};
        int64_t lineNo = 0;
        size_t start = 0;
        for (;;) {
            size_t end = text.find('\n', start);
            std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
            if (Err err = oneLine(state, line, ++lineNo)) return *err;
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        if (depth == 0) places.setEnd(state.fileIndex, state.endLine, state.endColumn);
        // A continuation still open here just ends: it never carries over
        // into the file that included this one.
        return state.out.take();
    }

    // Files on the chain of includes being read now, to refuse a cycle.
    std::vector<files::Status> open;
    // Filled in output order: the output of an include is appended whole,
    // right after the lines that came before its include line.
    SourceMap places;

private:
    struct File {
        const std::string& path;
        size_t fileIndex;
        int depth;
        Output out;
        std::optional<size_t> column;  // set while a continued value is open
        // Just after the last text this file gave the output (an include
        // line counts): where a decoding error at the end of the JSON points.
        int64_t endLine;
        int64_t endColumn;
    };

    // piece is a part of line, the line numbered lineNo of f.
    void append(File& f, std::string_view line, std::string_view piece, int64_t lineNo) {
        if (piece.empty()) return;
        int64_t column = piece.data() - line.data() + 1;
        places.addRun(piece.size(), f.fileIndex, lineNo, column);
        f.out.append(piece);
        f.endLine = lineNo;
        f.endColumn = column + static_cast<int64_t>(piece.size());
    }

    Err oneLine(File& f, std::string_view line, int64_t lineNo) {
        std::string_view trimmed = TrimSpace(line);
        std::string_view right = trimRightLine(line);
        if (!f.column) {
            if (trimmed.starts_with('#') || trimmed.starts_with("//")) return {};
            if (trimmed.starts_with('%')) {
                if (Err err = include(f, trimmed, lineNo)) return err;
                f.endLine = lineNo;
                f.endColumn = static_cast<int64_t>(right.size()) + 1;
                return {};
            }
        }
        if (trimmed.ends_with(" \\")) {
            std::string_view piece = right.ends_with(" \\") ? right.substr(0, right.size() - 2) : right;
            if (!f.column) {
                f.column = continuationColumn(piece);
            } else {
                if (piece.size() < *f.column) return shortContinuation(f, lineNo);
                piece.remove_prefix(*f.column);
            }
            if (Err err = checkJsonError(f.out.sofar(), piece, f.path, lineNo)) return err;
            append(f, line, piece, lineNo);
            return {};
        }
        if (f.column) {
            // The last line of a continued value is part of a text, so it is
            // not checked.
            if (right.size() < *f.column) return shortContinuation(f, lineNo);
            append(f, line, right.substr(*f.column), lineNo);
            f.column.reset();
            return {};
        }
        if (Err err = checkJsonError(f.out.sofar(), right, f.path, lineNo)) return err;
        append(f, line, right, lineNo);
        return {};
    }

    Err shortContinuation(const File& f, int64_t lineNo) {
        return MakeError(Format("Continuation shorter than its value's column (%d bytes) in line %d of file %s",
                                {*f.column, lineNo, f.path}));
    }

    Err include(File& f, std::string_view trimmed, int64_t lineNo) {
        // White space after the "%" belongs to the name.
        std::string_view name = trimmed.substr(1);
        while (name.ends_with('/')) name.remove_suffix(1);
        std::string target = name.starts_with('/') ? std::string(name) : files::Join(files::Dir(f.path), name);

        Result<files::Status> status = files_.stat(target);
        if (!status) return status.error();
        if (status.value().directory) return MakeError(Format("%s isn't a file", {target}));
        for (const files::Status& other : open) {
            if (other.device == status.value().device && other.inode == status.value().inode) {
                return MakeError(Format("Include cycle in line %d of file %s: %s is already being read",
                                        {lineNo, f.path, target}));
            }
        }
        if (f.depth >= kMaxIncludeDepth) {
            return MakeError(
                Format("Includes nested more than %d deep in line %d of file %s", {kMaxIncludeDepth, lineNo, f.path}));
        }
        if (++includes_ > kMaxIncludes) {
            return MakeError(Format("More than %d includes in line %d of file %s", {kMaxIncludes, lineNo, f.path}));
        }

        Result<std::string> text = files_.read(target);
        if (!text) return text.error();
        open.push_back(status.value());
        Result<std::string> json = file(text.value(), target, f.depth + 1);
        open.pop_back();
        if (!json) return json.error();
        // No check at this seam: the included lines were checked against the
        // included file's own output, which starts empty.
        f.out.append(json.value());
        return {};
    }

    const IncludeFiles& files_;
    int includes_ = 0;
};

}  // namespace

const IncludeFiles& SystemIncludeFiles() {
    static const IncludeFiles system{files::Stat, files::ReadAll};
    return system;
}

Result<Preprocessed> PreprocessJson(std::string_view text, const std::string& path) {
    return PreprocessJson(text, path, SystemIncludeFiles());
}

Result<Preprocessed> PreprocessJson(std::string_view text, const std::string& path, const IncludeFiles& files) {
    Run run(files);
    // The first file counts for cycles too when it can be found under its
    // path; when it cannot, a cycle through it is still stopped one round later.
    if (Result<files::Status> status = files.stat(path); status && !status.value().directory) {
        run.open.push_back(status.value());
    }
    Result<std::string> json = run.file(text, path, 0);
    if (!json) return json.error();
    return Preprocessed{std::move(json).value(), std::move(run.places)};
}

}  // namespace halvorine
