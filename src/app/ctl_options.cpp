#include "app/ctl_options.h"

#include <string_view>

#include "base/format.h"

namespace halvorine {

namespace {

CtlParse failed(CtlParse parse, std::string_view diagnostic) {
    parse.outcome = CtlParse::Failed;
    parse.diagnostic = diagnostic;
    return parse;
}

CtlParse failed(CtlParse parse, std::string_view diagnostic, std::string_view argument) {
    parse.argument = Quote(argument);
    return failed(std::move(parse), diagnostic);
}

}  // namespace

CtlParse ParseCtlArguments(const std::vector<std::string>& args) {
    CtlParse parse;
    bool haveVerb = false;
    bool dryRun = false;
    bool takeover = false;
    for (const std::string& arg : args) parse.mono = parse.mono || arg == "--mono";
    for (const std::string& arg : args) {
        if (arg == "-h" || arg == "--help") return CtlParse{CtlParse::Help, {}, {}, {}, parse.mono};
    }
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--mono") {
            parse.command.mono = true;
        } else if (arg == "--dry-run") {
            dryRun = true;
        } else if (arg == "--takeover") {
            takeover = true;
        } else if (arg == "--config") {
            if (i + 1 == args.size()) return failed(parse, "Option --config needs a file name.");
            parse.command.config = args[++i];
            if (parse.command.config.empty()) return failed(parse, "Option --config needs a file name.");
        } else if (arg.starts_with("--config=")) {
            parse.command.config = std::string(arg.substr(9));
            if (parse.command.config.empty()) return failed(parse, "Option --config needs a file name.");
        } else if (arg.starts_with("-")) {
            return failed(parse, "Unknown option %s.", arg);
        } else if (haveVerb) {
            return failed(parse, "Unexpected argument %s after the command.", arg);
        } else if (arg == "reload" || arg == "status") {
            haveVerb = true;
            parse.command.verb = arg == "reload" ? CtlCommand::Reload : CtlCommand::Status;
        } else {
            return failed(parse, "Unknown command %s; the commands are reload and status.", arg);
        }
    }
    if (!haveVerb) return failed(parse, "A command is required: reload or status.");
    if (dryRun && parse.command.verb == CtlCommand::Status) {
        return failed(parse, "Option --dry-run belongs to the reload command.");
    }
    if (takeover && parse.command.verb == CtlCommand::Status) {
        return failed(parse, "Option --takeover belongs to the reload command.");
    }
    parse.command.dryRun = dryRun;
    parse.command.takeover = takeover;
    return parse;
}

std::string CtlUsage(const std::string& argv0, bool mono) {
    const char* bold = mono ? "" : "\033[1m";
    const char* reset = mono ? "" : "\033[0m";
    return Format(
        "%sUsage:%s\n\n"
        "%s1. %s reload [--config FILE] [--mono] [--dry-run] [--takeover]%s\n\n"
        "   Check the configuration as a start does and hand it to the running daemon,\n"
        "   which switches to it without closing a connection.\n\n"
        "%s2. %s status [--config FILE] [--mono]%s\n\n"
        "   Show the running daemon: process ID, version, start, last reload and tunnels.\n\n"
        "%s3. %s --help%s\n\n"
        "   Display usage.\n\n"
        "   --config FILE  The configuration file the daemon was started from. By default,\n"
        "                  the first of ~/halvorine.json, halvorine.json in the directory\n"
        "                  where the command is located and /etc/halvorine/config.json.\n"
        "   --mono         Disable to colorize the output.\n"
        "   --dry-run      Check everything and show what would change; change nothing.\n"
        "   --takeover     Start a new daemon process that takes over the listening\n"
        "                  sockets while the old one drains, as an upgrade of the\n"
        "                  program, of OpenSSL or of the user or group does anyway.\n",
        {bold, reset, bold, argv0, reset, bold, argv0, reset, bold, argv0, reset});
}

}  // namespace halvorine
