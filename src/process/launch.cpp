#include "process/launch.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "config/read_config.h"
#include "config/record_json.h"
#include "credentials/load_files.h"
#include "process/host_lookups.h"
#include "process/not_built.h"
#include "process/options.h"
#include "process/report.h"

namespace halvorine {

namespace {

// The user database's name for the real user id.
Result<std::string> realUserName() {
    uid_t uid = getuid();
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) return SystemError("getpwuid_r", "", rc);
        if (!found) return MakeError("user: unknown userid " + std::to_string(uid));
        return std::string(found->pw_name);
    }
}

// Without a database entry for the real user id, the login's USER stands in,
// provided that HOME is set as well.
Result<std::string> currentUserName() {
    Result<std::string> name = realUserName();
    if (name) return name;
    const char* user = std::getenv("USER");
    const char* home = std::getenv("HOME");
    if (user && *user && home && *home) return std::string(user);
    return name;
}

}  // namespace

LaunchPlan PrepareLaunch() {
    loadFiles();
    if (currentConfig.User.empty()) {
        Result<std::string> name = currentUserName();
        if (!name) Abort(4, options.Mono, "Failed to get current user.", {}, name.err());
        currentConfig.User = std::move(name).value();
    }
    UserIds ids = GetUserIds(currentConfig.User, currentConfig.Group);
    if (ids.err) Abort(4, options.Mono, "Failed to get user %s information.", {currentConfig.User}, ids.err);
    // Encoding a record cannot fail, so "Failed to convert configuration." has
    // no road here.
    return LaunchPlan{ids.uid, ids.gid, EncodeConfig(currentConfig, " ")};
}

void HandOff(const LaunchPlan&) { NotBuiltYet("The daemon hand-off"); }
void DaemonStart() { NotBuiltYet("The daemon start"); }

}  // namespace halvorine
