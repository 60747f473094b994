#include "config/read_config.h"

#include "process/not_built.h"

namespace halvorine {

Config currentConfig;
std::string configFile;

Err ReadConfigFile(Config&, const std::string&) { NotBuiltYet("The configuration reader"); }
void readConfig() { NotBuiltYet("The configuration reader"); }

}  // namespace halvorine
