#include "app/launch.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/control_socket.h"
#include "app/daemon_process.h"
#include "app/start_checks.h"
#include "app/readiness.h"
#include "base/options.h"
#include "base/report.h"
#include "config/read_config.h"
#include "config/record_json.h"
#include "credentials/load_files.h"
#include "system/host_lookups.h"
#include "system/procattr.h"
#include "system/temp_file.h"

namespace halvorine {

namespace {

// Without a database entry for the real user id, the login's USER stands in,
// provided that HOME is set as well.
Result<std::string> currentUserName() {
    Result<std::string> name = UserName(getuid());
    if (!name) {
        const char* user = std::getenv("USER");
        const char* home = std::getenv("HOME");
        if (user && *user && home && *home) return std::string(user);
    }
    return name;
}

// Before an abort, which ends the process at once.
void removeHandOffFile(const std::string& path) {
    Err err = DeleteTempFiles(path);
    if (err) Warn(options.Mono, "Failed to delete temporary configuration file %s.", {path}, err);
}

}  // namespace

UserIds DaemonUserIds() {
    if (currentConfig.User.empty()) {
        Result<std::string> name = currentUserName();
        if (!name) {
            Abort(ExitStatus::HostFailure, options.Mono, "Failed to get current user.", {}, name.err());
        }
        currentConfig.User = std::move(name).value();
    }
    UserIds ids = GetUserIds(currentConfig.User, currentConfig.Group);
    if (ids.err) {
        Abort(ExitStatus::HostFailure, options.Mono, "Failed to get user %s information.",
              {currentConfig.User}, ids.err);
    }
    return ids;
}

LaunchPlan PrepareLaunch(const std::string& configFile, bool askPassphrase) {
    if (std::optional<AbortReport> failed = loadFiles(configFile, askPassphrase)) Abort(*failed, options.Mono);
    CheckTunnelSettings(true);
    UserIds ids = DaemonUserIds();
    // Encoding a record cannot fail, so "Failed to convert configuration." has
    // no road here.
    return LaunchPlan{ids.uid, ids.gid, EncodeConfig(currentConfig, " "), {}};
}

std::vector<std::string> DaemonArguments(const std::string& program, const std::string& file,
                                         const Options& opts) {
    std::vector<std::string> argv{program, "--daemon", "--config", file};
    if (opts.Mono) argv.push_back("--mono");
    if (opts.ShowPid) argv.push_back("--show-pid");
    return argv;
}

void HandOff(const LaunchPlan& plan, std::string_view argv0) {
    TempFileResult file = CreateTempByData(plan.json, 0600, plan.uid, plan.gid, "halvorine-");
    if (file.err) {
        if (!file.path.empty()) removeHandOffFile(file.path);
        Abort(ExitStatus::HostFailure, options.Mono, "Failed to create temporary file.", {}, file.err);
    }
    Result<std::string> program = ExecPath(argv0);
    if (!program) {
        removeHandOffFile(file.path);
        Abort(ExitStatus::HostFailure, options.Mono, "Failed to fetch halvorine exectable path.", {},
              program.err());
    }
    // The daemon process runs under an account that must not reach the
    // terminal of the (often root) shell that started the launcher.
    ProcAttr attr{plan.uid, plan.gid, geteuid() == 0, true};
    if (plan.control) {
        attr.passed.push_back(plan.control.get());
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the launcher runs no thread
        ::setenv(kControlFdVariable, std::to_string(2 + attr.passed.size()).c_str(), 1);
    }
    const ReadyPipe ready = PassReadyPipe(attr);
    Result<pid_t> daemon = StartProcess(program.value(), DaemonArguments(program.value(), file.path, options), attr);
    if (!daemon) {
        removeHandOffFile(file.path);
        Abort(ExitStatus::HostFailure, options.Mono, "Failed to start daemon process.", {}, daemon.err());
    }
    // Not waited for beyond its readiness: the launcher exits right after
    // this, and the orphaned daemon process is reaped by init.
    AwaitReady(ready, daemon.value());
}

void DaemonStart() {
    if (options.Config.empty()) {
        Abort(ExitStatus::Misuse, options.Mono, "The %s option is required.", {"--config"});
    }
    // Not made absolute: with a relative TMPDIR both the path the launcher
    // passed and the temporary prefix are relative.
    Err err = DeleteTempFiles(options.Config);
    if (err) Warn(options.Mono, "Failed to delete temporary configuration file %s.", {options.Config}, err);
    CheckTunnelSettings(false);
    runDaemon(TakeControlSocket());
}

}  // namespace halvorine
