#include "display/show_config.h"

#include "process/not_built.h"

namespace halvorine {

void showConfig() { NotBuiltYet("The configuration display"); }

}  // namespace halvorine
