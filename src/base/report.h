// Console reports: one line on standard error (two with an error text),
// labelled SUCCESS, WARNING or ABORTED, coloured unless mono. A fatal report
// ends the process at once after writing a line feed on standard output.
//
// The texts of the reports, and every other text the program writes, are
// part of its interface: scripts and operators match them exactly. Some hold
// misspellings ("exectable", "certiticate", "Falied", "quotatine"); they are
// kept as they are and must not be corrected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/exit_status.h"
#include "base/format.h"

namespace halvorine {

// The whole text of one report, as OutputError writes it; errorText is the
// error suffix's text, or null for none. A report longer than one whole
// write (kLineLimit) has its argument texts and error text cut (CutText) to
// 1,024 bytes each, then to 256 and 64, until it fits.
std::string ReportText(bool fatal, int status, bool mono, std::string_view format, FormatArgs args,
                       const std::string* errorText);

// Writes one report of any kind, despite its name: status 0 is the success
// report, otherwise fatal tells an abort (which ends the process with status)
// from a warning. A fatal report comes after every line standard error was
// given before it.
void OutputError(bool fatal, int status, bool mono, std::string_view format, FormatArgs args = {});

// Absent err: nothing, false. Present: the report of OutputError with the
// error's text appended, then true (reached only when not fatal).
bool CheckError(const Err& err, bool fatal, int status, bool mono, std::string_view format,
                FormatArgs args = {});

// Shorthands for the two kinds of report that are not a success.
[[noreturn]] void Abort(ExitStatus status, bool mono, std::string_view format, FormatArgs args = {},
                        const Err& err = {});

// An abort that an operation below app hands up instead of making, so that
// only app ends the process: app makes it with Abort(report, mono). Its format
// takes at most one text argument.
struct AbortReport {
    ExitStatus status;
    std::string_view format;
    std::optional<std::string> arg = {};
    Err err = {};
};
[[noreturn]] void Abort(const AbortReport& report, bool mono);

inline void Warn(bool mono, std::string_view format, FormatArgs args = {}, const Err& err = {}) {
    if (err) CheckError(err, false, -1, mono, format, args);
    else OutputError(false, -1, mono, format, args);
}

}  // namespace halvorine
