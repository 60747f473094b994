#include "credentials/load_files.h"

#include "process/not_built.h"

namespace halvorine {

void loadFiles() { NotBuiltYet("Credential resolution"); }

}  // namespace halvorine
