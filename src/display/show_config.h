// --showcfg: the configuration as written, as indented JSON.
#pragma once

namespace halvorine {

void showConfig();

}  // namespace halvorine
