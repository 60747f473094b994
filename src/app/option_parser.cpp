/*
 * Turns command-line arguments into an Options value by matching each name against one table,
 * which also produces the listing. A table row with a member pointer is a switch, and the row
 * without one takes text, so parsing and listing both follow the table. Parsing stops at the first
 * argument that is not an option, and whatever follows is ignored without a diagnostic. Nothing
 * here rejects conflicting run modes; RunModeCount gives the caller the number to judge by.
 */
#include "app/option_parser.h"

#include <array>
#include <optional>

#include "base/format.h"

namespace halvorine {

namespace {

// The option table in byte order of the names, which is the listing's order.
struct OptionSpec {
    const char* name;
    const char* help;
    bool Options::*flag;  // null for the one text option, --config
};

// The array size must equal the number of rows: a spare element would hold a null name, which
// findOption and OptionListing would then read. In byte order "show-pid" precedes "showcfg",
// because '-' sorts before 'c'.
constexpr std::array<OptionSpec, 9> kOptionTable{{
    {"config", "Specify a configuration file.", nullptr},
    {"daemon", "Create fork process with configured user and group (internal used).", &Options::Daemon},
    {"foreground", "Running in the foreground, don't create fork process.", &Options::Foreground},
    {"help", "Display the usage.", &Options::Help},
    {"mono", "Disable to colorize the output.", &Options::Mono},
    {"passphrase", "Whether to display pass phrase when displaying configuration.", &Options::Passphrase},
    {"show-pid", "Show process ID.", &Options::ShowPid},
    {"showcfg", "Show current configuration.", &Options::ShowCfg},
    {"version", "Display version information.", &Options::Version},
}};

// The match is exact and case-sensitive, so an abbreviation such as "conf" yields null.
const OptionSpec* findOption(std::string_view name) {
    for (const OptionSpec& spec : kOptionTable) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

// The boolean texts a switch accepts after "=".
std::optional<bool> parseBool(std::string_view text) {
    for (std::string_view on : {"1", "t", "T", "true", "True", "TRUE"}) {
        if (text == on) return true;
    }
    for (std::string_view off : {"0", "f", "F", "false", "False", "FALSE"}) {
        if (text == off) return false;
    }
    return std::nullopt;
}

ParseOutcome failed(std::string diagnostic) {
    return ParseOutcome{ParseOutcome::Failed, {}, std::move(diagnostic)};
}

}  // namespace

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
    ParseOutcome outcome;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::string_view name = arg.substr(1);
        if (name[0] == '-') {
            if (name.size() == 1) break;  // "--" ends the options and is dropped
            name.remove_prefix(1);
        }
        // One dash or two are equal, so "-mono" and "--mono" both arrive here as "mono", while
        // "---mono" and "--=x" are refused.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failed(Format("bad flag syntax: %s", {arg}));
        }
        // The name ends at the first "=" after its first character.
        std::optional<std::string_view> value;
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionSpec* spec = findOption(name);
        if (!spec) {
            // Checked only after the table lookup fails, since "h" has no row of its own.
            if (name == "h") return ParseOutcome{ParseOutcome::ShowListing, {}, {}};
            return failed(Format("flag provided but not defined: -%s", {name}));
        }
        if (spec->flag) {
            // A switch never consumes the next argument: "--mono false" turns Mono on, then
            // parsing ends at "false". Only "--mono=false" turns it off, and "--mono=" is an
            // error.
            bool on = true;
            if (value) {
                std::optional<bool> parsed = parseBool(*value);
                if (!parsed) {
                    return failed(
                        Format("invalid boolean value %q for -%s: %v", {*value, name, "parse error"}));
                }
                on = *parsed;
            }
            outcome.options.*(spec->flag) = on;
            continue;
        }
        // --config takes the next argument when nothing is attached, whatever
        // that argument looks like.
        if (!value) {
            if (i + 1 == args.size()) return failed(Format("flag needs an argument: -%s", {name}));
            value = args[++i];
        }
        // A repeated option overwrites the earlier value, so the last one wins. "--config=" stores
        // an empty path without a diagnostic.
        outcome.options.Config = std::string(*value);
    }
    return outcome;
}

std::string OptionListing(std::string_view argv0) {
    std::string out = Format("Usage of %s:\n", {argv0});
    for (const OptionSpec& spec : kOptionTable) {
        out += "  -";
        out += spec.name;
        if (!spec.flag) out += " string";
        out += "\n    \t";
        out += spec.help;
        out += '\n';
    }
    return out;
}

int RunModeCount(const Options& o) {
    return int(o.Foreground) + int(o.Daemon) + int(o.ShowCfg) + int(o.Help) + int(o.Version);
}

}  // namespace halvorine
