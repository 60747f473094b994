#include "base/report.h"

#include <vector>

#include "base/console.h"

namespace halvorine {
namespace {

struct Kind {
    const char* label;
    const char* labelColour;
    const char* textColour;
};

Kind kindOf(bool fatal, int status) {
    // Status 0 is tested first, so it is labelled a success even when fatal is set; report() then
    // still ends the process, with 0.
    if (status == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
    if (!fatal) return {"WARNING: ", "38;5;166", "38;5;208"};
    return {"ABORTED: ", "38;5;124", "38;5;9"};
}

// Puts each placeholder's value in its own colour and resumes the text colour
// after it. Only %s, %d and %v are rewritten, one kind after the other.
std::string colourPlaceholders(std::string_view format, std::string_view textColour) {
    std::string out(format);
    const struct {
        const char* verb;
        const char* colour;
    } verbs[] = {{"%s", "38;5;32"}, {"%d", "38;5;36"}, {"%v", "38;5;2"}};
    for (const auto& v : verbs) {
        std::string replacement =
            std::string("\033[") + v.colour + "m" + v.verb + "\033[" + std::string(textColour) + "m";
        std::string next;
        size_t pos = 0;
        // The result grows in a second string because the replacement holds the verb itself and
        // would be found again if put back into out. In a warning, %s becomes
        // \033[38;5;32m%s\033[38;5;208m.
        for (size_t hit; (hit = out.find(v.verb, pos)) != std::string::npos; pos = hit + 2) {
            next.append(out, pos, hit - pos);
            next += replacement;
        }
        next.append(out, pos, std::string::npos);
        out = std::move(next);
    }
    return out;
}

void report(bool fatal, int status, bool mono, std::string_view format, FormatArgs args,
            const std::string* errorText) {
    std::string text = ReportText(fatal, status, mono, format, args, errorText);
    if (!fatal) {
        WriteStderr(std::move(text));
        return;
    }
    // What was reported before comes out first, this report last.
    StandardError().end();
    StandardError().writeLast(text);
    WriteStdout("\n");
    ExitNow(static_cast<ExitStatus>(status));
}

std::string reportText(bool fatal, int status, bool mono, std::string_view format,
                       std::span<const FormatArg> args, const std::string* errorText) {
    Kind kind = kindOf(fatal, status);
    std::string out;
    if (mono) {
        out = kind.label;
        out += Format(format, args);
        if (errorText) {
            out += "\n         Error: ";
            out += *errorText;
            out += '.';
        }
    } else {
        out = "\033[";
        out += kind.labelColour;
        out += ";1m";
        out += kind.label;
        out += "\033[0;";
        out += kind.textColour;
        out += 'm';
        out += Format(colourPlaceholders(format, kind.textColour), args);
        if (errorText) {
            out += "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196m";
            out += *errorText;
            out += "\033[38;5;196m.";
        }
        out += "\033[0m";
    }
    out += '\n';
    return out;
}

}  // namespace

std::string ReportText(bool fatal, int status, bool mono, std::string_view format, FormatArgs args,
                       const std::string* errorText) {
    std::span<const FormatArg> given(args.begin(), args.size());
    std::string out = reportText(fatal, status, mono, format, given, errorText);
    // Too long to be written whole: every text in it, the error's too, is
    // cut, harder until the report fits.
    for (std::size_t limit = 1024; out.size() > kLineLimit && limit >= 64; limit /= 4) {
        std::vector<std::string> texts;
        texts.reserve(given.size());
        std::vector<FormatArg> cut;
        for (const FormatArg& arg : given) {
            if (!arg.isText()) {
                cut.push_back(arg);
                continue;
            }
            texts.push_back(CutText(arg.text(), limit));
            cut.emplace_back(texts.back());
        }
        std::string cutError = errorText ? CutText(*errorText, limit) : std::string();
        out = reportText(fatal, status, mono, format, cut, errorText ? &cutError : nullptr);
    }
    return out;
}

void OutputError(bool fatal, int status, bool mono, std::string_view format, FormatArgs args) {
    report(fatal, status, mono, format, args, nullptr);
}

bool CheckError(const Err& err, bool fatal, int status, bool mono, std::string_view format,
                FormatArgs args) {
    if (!err) return false;
    report(fatal, status, mono, format, args, &err->text);
    return true;
}

void Abort(ExitStatus status, bool mono, std::string_view format, FormatArgs args, const Err& err) {
    report(true, static_cast<int>(status), mono, format, args, err ? &err->text : nullptr);
    ExitNow(status);  // not reached: report() ends the process for fatal reports
}

void Abort(const AbortReport& report, bool mono) {
    // Both calls go to the overload above, which does not return, so the second is made only when
    // there is no argument.
    if (report.arg) Abort(report.status, mono, report.format, {*report.arg}, report.err);
    Abort(report.status, mono, report.format, {}, report.err);
}

}  // namespace halvorine
