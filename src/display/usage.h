// Usage text, version banner and build number.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvorine {

// The revision number that a keyword such as "$Rev: 6137 $" adds to current:
// the larger of the two. A keyword without ":" adds nothing; a number that
// does not parse counts as 0.
int FoldBuild(int current, std::string_view keyword) noexcept;

// The largest revision among the keywords of the program's units.
extern const int buildNumber;

std::string VersionBanner(bool mono, int build);
void showVersion();

// The usage text as its 33 writes, for the program's directory or the error
// that hid it.
std::vector<std::string> UsageWrites(const Result<std::string>& execDir);
void showUsage(std::string_view argv0);

}  // namespace halvorine
