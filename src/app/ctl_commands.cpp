#include "app/ctl_commands.h"

#include <unistd.h>
#include <variant>
#include <vector>

#include "app/control_message.h"
#include "app/ctl_channel.h"
#include "app/ctl_takeover.h"
#include "app/launch.h"
#include "app/reload_plan.h"
#include "app/start_checks.h"
#include "base/console.h"
#include "base/options.h"
#include "base/report.h"
#include "base/secret.h"
#include "config/read_config.h"
#include "system/unix_socket.h"

namespace halvorine {

namespace {

[[noreturn]] void refused(const RefusedReply& reply) {
    if (reply.kind == ReloadRefusal::NeedsRestart) {
        Abort(ExitStatus::Refused, options.Mono, "The daemon refused the reload, which needs systemctl restart: %s.",
              {OneLine(reply.reason)});
    }
    Abort(ExitStatus::Refused, options.Mono, "The daemon refused the reload (%s): %s.",
          {RefusalWord(reply.kind), OneLine(reply.reason)});
}

}  // namespace

void RunReload(const CtlCommand& command, const std::string& argv0, const std::string& configFile) {
    // Run by systemd, nobody is there to type a pass phrase.
    LaunchPlan plan = PrepareLaunch(configFile, ::isatty(STDIN_FILENO) == 1);
    WipeOnExit wipeRecord(plan.json);
    CheckEngineSettings();

    Channel channel = ConnectDaemon(configFile, plan.uid);
    StatusReply status = AskStatus(channel);
    const ProgramBuild installed = InstalledBuild(argv0);
    const bool accountChanges = AccountChanges(plan, status.pid);
    // A daemon of another account may be taken over, as nothing is handed to
    // it, but only the very process that answered, running halvorine.
    if (!AnswersAsDaemon(channel) &&
        !(accountChanges && channel.sender->pid == status.pid && RunsHalvorine(status.pid))) {
        NoDaemonAnswers(channel);
    }
    TakeoverCause cause =
        WhyTakeover(command.takeover, status, installed, accountChanges, RunsAnotherBuild(channel, installed));
    if (cause != TakeoverCause::None) {
        WriteStdout(TakeoverText(cause, status, installed));
        RunTakeover(command, argv0, plan, channel, status);
    }
    BindPlan binds = AddressesToBind(currentConfig, status);
    std::vector<UniqueFd> owned = BindNewAddresses(binds, status);
    std::vector<int> fds;
    for (const UniqueFd& fd : owned) fds.push_back(fd.get());

    Send(channel, PrepareRequest{binds.listeners, binds.metrics, command.dryRun}, fds);
    if (Err err = SendFrame(channel.fd.get(), plan.json, {}, ReplyDeadline())) TalkFailed(channel, err);
    Wipe(plan.json);
    ControlReply prepared = Receive(channel, "prepare");
    if (const auto* no = std::get_if<RefusedReply>(&prepared)) refused(*no);
    if (!std::holds_alternative<PreparedReply>(prepared)) UnexpectedReply("prepare");
    WriteStdout(ChangesText(std::get<PreparedReply>(prepared).changes));
    if (command.dryRun) {
        OutputError(false, 0, options.Mono, "Dry run: the daemon would take the configuration; nothing changed.");
        WriteStdout("\n");
        ExitNow(ExitStatus::Success);
    }

    Send(channel, CommitRequest{});
    ControlReply committed = Receive(channel, "commit");
    if (const auto* no = std::get_if<RefusedReply>(&committed)) refused(*no);
    if (!std::holds_alternative<CommittedReply>(committed)) UnexpectedReply("commit");
    OutputError(false, 0, options.Mono, "Reloaded successfully: configuration generation %d is in force.",
                {std::get<CommittedReply>(committed).generation});
    WriteStdout("\n");
    ExitNow(ExitStatus::Success);
}

void RunStatus(const CtlCommand&, const std::string& configFile) {
    UserIds ids = DaemonUserIds();
    Channel channel = ConnectDaemon(configFile, ids.uid);
    StatusReply status = AskStatus(channel);
    if (!AnswersAsDaemon(channel)) NoDaemonAnswers(channel);
    WriteStdout(StatusText(status));
    WriteStdout("\n");
    ExitNow(ExitStatus::Success);
}

}  // namespace halvorine
