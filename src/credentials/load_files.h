// Credential resolution: every certificate, key and CA file named by the
// tunnels is read into currentConfig, or the process ends.
#pragma once

namespace halvorine {

void loadFiles();

}  // namespace halvorine
