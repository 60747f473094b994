#include "display/usage.h"

#include <charconv>

#include "base/console.h"
#include "base/format.h"
#include "base/options.h"
#include "base/version.h"
#include "base/white_space.h"
#include "system/host_lookups.h"

namespace halvorine {

namespace {

// The revision keywords of the program's units.
constexpr std::string_view kUnitKeywords[] = {
    "$Rev: 6137 $",  // main
    "$Rev: 5502 $",  // config
    "$Rev: 5502 $",  // common
    "$Rev: 5389 $",  // usage
    "$Rev: 5347 $",  // procattr
    "$Rev: 5546 $",  // password
};

int parseRevision(std::string_view text) {
    // from_chars accepts a minus sign but no plus, so one leading plus is taken off by hand. "+-5"
    // is left as it is and fails, where removing the plus would make it read as -5.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The text must be a number to its last byte. Missing digits or a value beyond int set ec,
    // while "12x" reads as 12 and is caught only because end stops short.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

int foldUnitKeywords() noexcept {
    // Starting from 0 means that a negative revision never wins. The keywords above give 6137.
    int build = 0;
    for (std::string_view keyword : kUnitKeywords) build = FoldBuild(build, keyword);
    return build;
}

// The reset at the end lets a piece stand inside a longer line without colouring what follows it.
std::string optionPiece(std::string_view name) { return "\033[31m" + std::string(name) + "\033[0m"; }

}  // namespace

int FoldBuild(int current, std::string_view keyword) noexcept {
    // For "$Rev: 6137 $" the part behind the colon is " 6137 $"; without the dollar sign and the
    // spaces it is 6137, which replaces a current value of 5502. The last byte is removed without
    // being looked at, so a keyword has to end in "$".
    size_t colon = keyword.find(':');
    if (colon == std::string_view::npos) return current;
    std::string_view rest = keyword.substr(colon + 1);
    if (!rest.empty()) rest.remove_suffix(1);  // the closing "$"
    int revision = parseRevision(TrimSpaceChars(rest));
    return revision > current ? revision : current;
}

// Set by a function call at start-up, so a static initialiser in another source file must not rely
// on it: it could still see 0.
const int buildNumber = foldUnitKeywords();

std::string VersionBanner(bool mono, int build) {
    std::string_view format =
        mono ? "\nHalvorine (version %s, build %d)\n"
             : "\n\033[38;5;13;1mHalvorine \033[0m(version \033[38;5;27m%s\033[0m, build \033[38;5;33m%d\033[0m)\n";
    // Both formats take the version first and the build second, so one argument list serves
    // either.
    return Format(format, {kVersionText, build});
}

void showVersion() { WriteStdout(VersionBanner(options.Mono, buildNumber)); }

std::vector<std::string> UsageWrites(const Result<std::string>& execDir) {
    const std::string name = "\033[0;34;1mhalvorine\033[0m";
    const std::string config =
        optionPiece("--config") + "\033[38;5;28m=\033[0m" + "<\033[35m" + "CONFIG_FILE" + "\033[0m>";
    const std::string mono = optionPiece("--mono");
    const std::string foreground = optionPiece("--foreground");
    const std::string showPid = optionPiece("--show-pid");
    const std::string daemon = optionPiece("--daemon");
    const std::string showCfg = optionPiece("--showcfg");
    const std::string passphrase = optionPiece("--passphrase");
    const std::string help = optionPiece("--help");
    const std::string version = optionPiece("--version");

    // The directory is an argument, never part of a format, so that any "%"
    // in it is shown as it stands.
    std::string dirLine =
        execDir ? Format("      - \033[38;5;27m%s/halvorine.json\033[0m\n"
                         "        (directory where the command is located)\n",
                         {execDir.value()})
                : "      - \033[38;5;27mhalvorine.json\033[0m in the directory where the command is located\n";
    // Built once, as --config is explained under two of the command forms. The text goes into the
    // list directly and not through Format again, which would read a "%" in the directory as a
    // verb.
    const std::string defaultFiles =
        "     Specify a configuration file. By default, it uses the following files in order:\n" + dirLine +
        "      - \033[38;5;27m~/halvorine.json\033[0m\n" + "      - \033[38;5;27m/etc/halvorine/config.json\033[0m\n\n";
    auto option = [](const std::string& piece) { return Format("   %s\n", {piece}); };

    // Each numbered heading switches bold on and never off itself: the program name behind the
    // number begins with a reset. The order of the entries is the order of the output.
    return {
        "\033[1mUsage:\033[0m\n\n",
        Format("\033[1m1. %s %s [%s] [%s] [%s] [%s]\n\n", {name, config, mono, foreground, showPid, daemon}),
        "   Run as daemon service.\n\n",
        option(config),
        defaultFiles,
        option(foreground),
        "     Running in the foreground, don't create fork process.\n\n",
        option(showPid),
        "     Display process ID.\n\n",
        option(mono),
        "     Disable to colorize the output.\n\n",
        option(daemon),
        "     Create fork process with configured user and group (internal used).\n\n",
        Format("\033[1m2. %s %s [%s] [%s] [%s]\n\n", {name, showCfg, config, passphrase, mono}),
        "   Display current configuration.\n\n",
        option(showCfg),
        "     Show current configuration.\n\n",
        option(config),
        defaultFiles,
        option(passphrase),
        "     Whether to display pass phrase when displaying configuration.\n\n",
        option(mono),
        "     Disable to colorize the output.\n\n",
        Format("\033[1m3. %s %s\n\n", {name, help}),
        "   Display usage.\n\n",
        option(help),
        "     Display the usage.\n\n",
        Format("\033[1m4. %s %s [%s]\n\n", {name, version, mono}),
        "   Display version information.\n\n",
        option(version),
        "      Display version information.\n\n",
        option(mono),
        "     Disable to colorize the output.\n\n",
    };
}

void showUsage(std::string_view argv0) {
    // A failed ExecDir does not stop the usage text; UsageWrites then names the file without its
    // directory.
    for (const std::string& text : UsageWrites(ExecDir(argv0))) WriteStdout(text);
}

}  // namespace halvorine
