/*
 * Reads a configuration file and writes it to standard output as JSON for display. showConfig
 * reads, preprocesses and decodes in turn and returns an AbortReport at the first failure, before
 * anything is written. It then fills in absent lists, settles what happens to the pass phrases,
 * and has configDisplay render the changed record. Masking must come before rendering, because
 * configDisplay shows whatever the record holds.
 */
#include "display/show_config.h"

#include <unistd.h>

#include "base/console.h"
#include "base/files.h"
#include "base/options.h"
#include "base/report.h"
#include "base/white_space.h"
#include "config/preprocess.h"
#include "config/record_json.h"
#include "display/color_json.h"
#include "display/plain_json.h"

namespace halvorine {

namespace {

constexpr int kDisplayWidth = 120;

// A pass phrase of white space alone counts as none: it neither calls for root nor gets masked.
bool isBlank(const std::string& passphrase) { return TrimSpace(passphrase).empty(); }

// Calls f on every certificate pair, listen side before connect side, tunnel
// by tunnel; stops early when f returns true.
template <class Record, class F>
bool anyPair(Record& record, F f) {
    // Absent tunnel and certificate lists are skipped, so the walk does not depend on
    // fillEmptyLists having run.
    if (!record.Tunnels) return false;
    for (auto& tunnel : *record.Tunnels) {
        for (auto* certs : {&tunnel.Listen.Certs, &tunnel.Connect.Certs}) {
            // certs points to a list that may be absent: *certs tells whether it is there, **certs
            // is the list itself.
            if (!*certs) continue;
            for (auto& pair : **certs) {
                if (f(pair)) return true;
            }
        }
    }
    return false;
}

}  // namespace

// The tunnels are changed through the list's operator*, which cppcheck does
// not follow.
// cppcheck-suppress constParameter
void fillEmptyLists(WrittenConfig& record) {
    if (!record.Tunnels) return;
    for (WrittenTunnel& tunnel : *record.Tunnels) {
        // emplace is kept to absent lists, since it would replace the entries of one that is
        // present.
        if (!tunnel.Listen.Certs) tunnel.Listen.Certs.emplace();
        if (!tunnel.Listen.CACerts) tunnel.Listen.CACerts.emplace();
        if (!tunnel.Connect.Certs) tunnel.Connect.Certs.emplace();
        if (!tunnel.Connect.CACerts) tunnel.Connect.CACerts.emplace();
    }
}

bool hasPassphrase(const WrittenConfig& record) {
    return anyPair(record, [](const WrittenCertKeyPair& pair) { return !isBlank(pair.Passphrase); });
}

void maskPassphrases(WrittenConfig& record) {
    anyPair(record, [](WrittenCertKeyPair& pair) {
        if (!isBlank(pair.Passphrase)) pair.Passphrase.assign(pair.Passphrase.size(), '*');
        // False keeps the walk going; true would leave the pairs after this one unmasked.
        return false;
    });
}

std::string configDisplay(const WrittenConfig& record, std::string_view path, bool mono) {
    std::string out;
    if (mono) {
        out = "Configuration file: ";
        out += path;
        out += '\n';
    } else {
        out = "\033[1;1mConfiguration file: \033[0m\033[38;5;19m";
        out += path;
        out += "\033[0m\n";
    }
    std::string json = EncodeConfig(record, "    ");
    // The empty key colour selects ColorJSON's default, "34".
    out += mono ? PlainJSON(json, kDisplayWidth) : ColorJSON(json, "", kDisplayWidth);
    return out;
}

std::optional<AbortReport> showConfig(const std::string& configFile) {
    Result<std::string> text = files::ReadAll(configFile);
    if (!text) {
        return AbortReport{ExitStatus::Unreadable, "Failed to read configuration file: %s.", configFile,
                           text.err()};
    }
    Result<Preprocessed> source = PreprocessJson(text.value(), configFile);
    if (!source) {
        return AbortReport{ExitStatus::Unreadable, "Failed to preprocess configuration file: %s.", configFile,
                           source.err()};
    }
    WrittenConfig record;
    if (Err err = DecodeConfig(source.value().json, source.value().places, record)) {
        return AbortReport{ExitStatus::Unreadable, "Failed to parse configuration file: %s.", configFile, err};
    }

    fillEmptyLists(record);
    // With the option given, root is required only if there is a pass phrase to show; a
    // configuration without one is displayed to every user.
    if (options.Passphrase) {
        // The real user id: a set-user-id binary must not show pass phrases
        // to whoever runs it.
        if (hasPassphrase(record) && getuid() != 0) {
            return AbortReport{ExitStatus::Unreadable, "Displaying pass phrases requires running as root."};
        }
    } else {
        maskPassphrases(record);
    }
    WriteStdout(configDisplay(record, configFile, options.Mono));
    // An empty result means that the configuration was displayed and there is nothing to abort
    // for.
    return {};
}

}  // namespace halvorine
