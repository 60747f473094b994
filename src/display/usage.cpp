#include "display/usage.h"

#include "process/not_built.h"

namespace halvorine {

int buildNumber = 0;

void GetBuild(std::string_view) {}
void FoldUnitBuilds() {}
void showVersion() { NotBuiltYet("The version banner"); }
void showUsage() { NotBuiltYet("The usage text"); }

}  // namespace halvorine
