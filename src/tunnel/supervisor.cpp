#include "tunnel/supervisor.h"

#include "process/not_built.h"

namespace halvorine {

void runDaemon() { NotBuiltYet("The tunnel engine"); }

}  // namespace halvorine
