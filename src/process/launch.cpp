#include "process/launch.h"

#include "process/not_built.h"

namespace halvorine {

LaunchPlan PrepareLaunch() { NotBuiltYet("The launch preparation"); }
void HandOff(const LaunchPlan&) { NotBuiltYet("The daemon hand-off"); }
void DaemonStart() { NotBuiltYet("The daemon start"); }

}  // namespace halvorine
