// Usage text, version banner and build number.
#pragma once

#include <string_view>

namespace halvorine {

extern int buildNumber;

void GetBuild(std::string_view keyword);
// Folds in the revision keywords of every unit but main.
void FoldUnitBuilds();
void showVersion();
void showUsage();

}  // namespace halvorine
