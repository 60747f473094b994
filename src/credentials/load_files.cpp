#include "credentials/load_files.h"

#include <string>

#include "base/files.h"
#include "base/options.h"
#include "base/report.h"
#include "base/secret.h"
#include "base/white_space.h"
#include "config/read_config.h"
#include "credentials/certificates.h"
#include "credentials/key_pair.h"
#include "system/password.h"

namespace halvorine {

namespace {

// Relative paths are taken from the configuration file's directory, so that
// nothing later depends on where the program was started.
std::string resolvedPath(const std::string& configDir, const std::string& path) {
    std::string trimmed(TrimSpace(path));
    if (trimmed.empty() || trimmed.front() == '/') return trimmed;
    return files::Join(configDir, trimmed);
}

bool needsClientCA(const std::string& clientAuth) {
    return clientAuth == "any" || clientAuth == "optional" || clientAuth == "required";
}

// The messages of one side: server for the listening side, client for the
// connect side.
struct SideTexts {
    const char* certRequired;
    const char* keyRequired;
    const char* certUnreadable;
    const char* keyUnreadable;
    const char* loadFailed;
};

constexpr SideTexts kServer{
    "The server certificate file is required: %d:%s - %d.", "The server private file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",         "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};

constexpr SideTexts kClient{
    "The client certificate file is required: %d:%s - %d.", "The client private file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",         "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

// The work on one tunnel; every warning sets the failure mark.
class TunnelResolver {
public:
    TunnelResolver(int index, std::string label, std::string configDir, bool askPassphrase)
        : index_(index), label_(std::move(label)), configDir_(std::move(configDir)), askPassphrase_(askPassphrase) {}

    bool failed() const { return failed_; }

    void warn(const char* format, FormatArgs args, const Err& err = {}) {
        Warn(options.Mono, format, args, err);
        failed_ = true;
    }

    void requireClientCA(const TCPListen& listen) {
        if (!Items(listen.Certs).empty() && Items(listen.CACerts).empty() && needsClientCA(listen.ClientAuth)) {
            warn("The CA certificate is required to validate client certificates: %d:%s.", {index_, label_});
        }
    }

    void resolvePairs(List<CertKeyPair>& pairs, const SideTexts& texts) {
        if (!pairs) return;
        for (size_t i = 0; i < pairs->size(); ++i) resolvePair((*pairs)[i], static_cast<int>(i), texts);
    }

    // The entries are replaced through the list's operator*, which cppcheck
    // does not follow.
    // cppcheck-suppress constParameter
    void resolveCAs(List<std::string>& caCerts, List<CertItem>& caDatas) {
        caDatas.reset();
        if (!caCerts) return;
        for (std::string& entry : *caCerts) {
            entry = resolvedPath(configDir_, entry);
            Result<std::string> text = files::ReadAll(entry);
            if (!text) {
                warn("Failed to read CA certificate file: %s.", {entry}, text.err());
                continue;
            }
            if (CertificatesFromPem(text.value()).empty()) {
                warn("Falied to load CA certificate file: %s.", {entry});
                continue;
            }
            if (!caDatas) caDatas.emplace();
            caDatas->push_back(CertItem{entry, std::move(text.value())});
        }
    }

private:
    // Reads one file of a pair into its text field; an empty path leaves both
    // fields as they were.
    void readFile(std::string& file, std::string& pem, const char* required, const char* unreadable, int pair) {
        std::string path = resolvedPath(configDir_, file);
        if (path.empty()) {
            warn(required, {index_, label_, pair});
            return;
        }
        file = path;
        Result<std::string> text = files::ReadAll(path);
        pem = text.ok() ? std::move(text.value()) : std::string();
        if (!text) warn(unreadable, {path}, text.err());
    }

    void resolvePair(CertKeyPair& pair, int number, const SideTexts& texts) {
        // The messages show the paths as the configuration wrote them.
        const std::string certAsWritten = pair.CertFile;
        const std::string keyAsWritten = pair.KeyFile;
        readFile(pair.CertFile, pair.CertPem, texts.certRequired, texts.certUnreadable, number);
        readFile(pair.KeyFile, pair.KeyPem, texts.keyRequired, texts.keyUnreadable, number);

        // The stored pass phrase first, then at most two typed ones; a typed
        // one that works stays in the record for the daemon process.
        Err err;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            Result<TlsCertificate> loaded = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
            err = loaded.err();
            if (!err || !err->is(ErrorKind::WrongPassphrase) || attempt == 3 || !askPassphrase_) break;
            PasswordResult typed = GetPassword(Format("Enter %s pass phrase: ", {keyAsWritten}), 2);
            // Copied, not moved: a short string moves by copying its inline
            // bytes, and the wipe would then find nothing left to clean.
            if (!typed.err) {
                Wipe(pair.Passphrase);
                pair.Passphrase = typed.text;
            }
            Wipe(typed.text);
        }
        if (err) warn(texts.loadFailed, {certAsWritten}, err);
    }

    int index_;
    std::string label_;
    std::string configDir_;
    bool askPassphrase_;
    bool failed_ = false;
};

}  // namespace

std::optional<AbortReport> loadFiles(const std::string& configFile, bool askPassphrase) {
    // Only what the file holds, never a text the configuration wrote.
    if (currentConfig.TicketKeysData) Wipe(*currentConfig.TicketKeysData);
    currentConfig.TicketKeysData.reset();
    if (currentConfig.TicketKeys) {
        std::string path = resolvedPath(files::Dir(configFile), *currentConfig.TicketKeys);
        Result<std::string> text = files::ReadAll(path);
        if (!text) return AbortReport{ExitStatus::Unusable, "Failed to read ticket keys file: %s.", path, text.err()};
        currentConfig.TicketKeys = path;
        currentConfig.TicketKeysData = std::move(text.value());
    }
    if (!currentConfig.Tunnels) return {};
    std::vector<Tunnel>& tunnels = *currentConfig.Tunnels;
    for (size_t i = 0; i < tunnels.size(); ++i) {
        Tunnel& tunnel = tunnels[i];
        tunnel.Listen.ClientAuth = NormalisedWord(tunnel.Listen.ClientAuth);
        tunnel.Listen.ClientVerify = NormalisedWord(tunnel.Listen.ClientVerify);
        tunnel.Connect.ServerVerify = NormalisedWord(tunnel.Connect.ServerVerify);

        TunnelResolver resolver(static_cast<int>(i), tunnel.Name(), files::Dir(configFile), askPassphrase);
        resolver.requireClientCA(tunnel.Listen);
        resolver.resolvePairs(tunnel.Listen.Certs, kServer);
        resolver.resolveCAs(tunnel.Listen.CACerts, tunnel.Listen.CADatas);
        if (tunnel.Connect.ConnectTLS) {
            resolver.resolvePairs(tunnel.Connect.Certs, kClient);
            resolver.resolveCAs(tunnel.Connect.CACerts, tunnel.Connect.CADatas);
        }
        if (resolver.failed()) {
            return AbortReport{ExitStatus::Unusable, "Failed read certiticate or private key files."};
        }
    }
    return {};
}

}  // namespace halvorine
