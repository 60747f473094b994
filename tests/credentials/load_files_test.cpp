#include "credentials/load_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/options.h"
#include "base/report.h"
#include "config/read_config.h"
#include "config/record_json.h"
#include "support/fork_child.h"
#include "support/openssl_credentials.h"
#include "support/run_binary.h"

namespace halvorine {
namespace {

using nlohmann::json;
using test::TestCredentials;

const TestCredentials& creds() { return TestCredentials::Get(); }
std::string cred(const std::string& name) { return creds().Path(name); }

const std::string kLabel = "<127.0.0.1:8443 -> 127.0.0.1:9000>";
const std::string kAbort = "ABORTED: Failed read certiticate or private key files.\n";

std::string warning(const std::string& text) { return "WARNING: " + text + "\n"; }
std::string warning(const std::string& text, const std::string& error) {
    return "WARNING: " + text + "\n         Error: " + error + ".\n";
}

json pair(const std::string& cert, const std::string& key, const std::string& pass = "") {
    json p{{"cert", cert}, {"key", key}};
    if (!pass.empty()) p["passphrase"] = pass;
    return p;
}

json tunnel(json listen = json::object(), json connect = json::object()) {
    listen["address"] = "127.0.0.1";
    listen["port"] = 8443;
    connect["address"] = "127.0.0.1";
    connect["port"] = 9000;
    return json{{"listen", listen}, {"connect", connect}};
}

json config(std::vector<json> tunnels) { return json{{"user", "nobody"}, {"tunnels", tunnels}}; }

struct Loaded {
    int status = -1;
    std::string err;
    Config record;  // after loadFiles, when it returned
};

// Runs loadFiles in a child on the given record, making its abort as the
// launch does, with configPath as the file it was read from and stdin as the
// answers to prompts (a pipe: the plain road, where one read takes every line
// at once).
Loaded load(const json& cfg, const std::string& configPath = "/etc/halvorine/config.json",
            const std::string& stdinText = "", const std::string& cwd = "") {
    test::ForkOptions child;
    child.input = stdinText;
    test::ForkResult r = test::RunForked(
        [&](int fd) {
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(90);
            if (DecodeConfig(cfg.dump(), currentConfig)) _exit(91);
            options.Mono = true;
            if (std::optional<AbortReport> failed = loadFiles(configPath)) Abort(*failed, true);
            std::string out = EncodeConfig(currentConfig, "");
            if (write(fd, out.data(), out.size()) < 0) _exit(92);
        },
        child);
    Loaded loaded{r.status, r.err, {}};
    if (r.status == 0) {
        EXPECT_FALSE(DecodeConfig(r.report, loaded.record));
    }
    if (r.status == 2) {
        EXPECT_EQ(r.out, "\n");
    }
    return loaded;
}

const CertKeyPair& listenPair(const Loaded& l, size_t n = 0) { return Items(Items(l.record.Tunnels)[0].Listen.Certs)[n]; }

TEST(LoadFilesTest, PairsLoadWithTheStoredOrATypedPassPhrase) {
    const std::string cert = cred("rsa.pem"), key = cred("rsa-aes256.key");
    Loaded stored = load(config({tunnel({{"certs", {pair(cert, key, test::kTestPassphrase)}}})}));
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.err, "");
    EXPECT_EQ(listenPair(stored).CertPem, creds().Text("rsa.pem"));
    EXPECT_EQ(listenPair(stored).KeyPem, creds().Text("rsa-aes256.key"));

    // A clear key ignores whatever pass phrase is stored.
    Loaded clear = load(config({tunnel({{"certs", {pair(cert, cred("rsa.key"), "unused")}}})}));
    EXPECT_EQ(clear.status, 0) << clear.err;
    EXPECT_EQ(clear.err, "");

    // No pass phrase stored: one prompt, with the key as written, and the
    // answer stays in the record.
    Loaded typed = load(config({tunnel({{"certs", {pair(cert, " " + key, "")}}})}), "/etc/c.json",
                        std::string(test::kTestPassphrase) + "\n");
    ASSERT_EQ(typed.status, 0) << typed.err;
    EXPECT_EQ(typed.err, "Enter  " + key + " pass phrase: \n");
    EXPECT_EQ(listenPair(typed).Passphrase, test::kTestPassphrase);
    EXPECT_EQ(listenPair(typed).KeyFile, key);
}

TEST(LoadFilesTest, WrongPassPhrasesEndAfterTwoPrompts) {
    const std::string cert = cred("ec.pem"), key = cred("ec-aes256.key");
    const std::string prompt = "Enter " + key + " pass phrase: \n";
    const std::string failure =
        warning("Failed to load server certificate: " + cert + ".", "x509: decryption password incorrect");
    // A wrong answer, then the end of input (the pipe's second line went with
    // the first read); a failed prompt counts as an attempt.
    for (const std::string& answers : {std::string("wrong\nwrong again\n"), std::string()}) {
        Loaded l = load(config({tunnel({{"certs", {pair(cert, key, "stored but wrong")}}})}), "/c.json", answers);
        EXPECT_EQ(l.status, 2);
        EXPECT_EQ(l.err, prompt + prompt + failure + kAbort);
    }
}

TEST(LoadFilesTest, ReportsEveryPairFailureInOrder) {
    const std::string missing = creds().Dir() + "/missing.pem";
    const struct {
        const char* name;
        json cfg;
        std::string want;
    } cases[] = {
        {"key of another certificate: no prompt",
         config({tunnel({{"certs", {pair(cred("rsa.pem"), cred("ec.key"))}}})}),
         warning("Failed to load server certificate: " + cred("rsa.pem") + ".",
                 "tls: private key type does not match public key type")},
        {"unreadable files are reported twice",
         config({tunnel({{"certs", {pair(missing, cred("rsa.key"))}}})}),
         warning("Failed to read server certificate file: " + missing + ".",
                 "open " + missing + ": no such file or directory") +
             warning("Failed to load server certificate: " + missing + ".",
                     "tls: found no PEM data in the certificate text")},
        {"empty paths",
         config({tunnel({{"certs", {pair(cred("rsa.pem"), cred("rsa.key")), pair(" ", "")}}})}),
         warning("The server certificate file is required: 0:" + kLabel + " - 1.") +
             warning("The server private file is required: 0:" + kLabel + " - 1.") +
             warning("Failed to load server certificate:  .", "tls: found no PEM data in the certificate text")},
        {"client pairs when the backend speaks TLS",
         config({tunnel({}, {{"tls", true}, {"certs", {pair("", cred("rsa.key"))}}})}),
         warning("The client certificate file is required: 0:" + kLabel + " - 0.") +
             warning("Failed to load client certificate: .", "tls: found no PEM data in the certificate text")},
        {"client key unreadable",
         config({tunnel({}, {{"tls", true}, {"certs", {pair(cred("rsa.pem"), missing)}}})}),
         warning("Failed to read client private key file: " + missing + ".",
                 "open " + missing + ": no such file or directory") +
             warning("Failed to load client certificate: " + cred("rsa.pem") + ".",
                     "tls: found no PEM data in the key text")},
        {"client certificate required before the pairs",
         config({tunnel({{"client-auth", "Required "}, {"certs", {pair(cred("rsa.pem"), "")}}})}),
         warning("The CA certificate is required to validate client certificates: 0:" + kLabel + ".") +
             warning("The server private file is required: 0:" + kLabel + " - 0.") +
             warning("Failed to load server certificate: " + cred("rsa.pem") + ".",
                     "tls: found no PEM data in the key text")},
        {"CA files of a plain listening side are still read",
         config({tunnel({{"ca", {missing}}})}),
         warning("Failed to read CA certificate file: " + missing + ".",
                 "open " + missing + ": no such file or directory")},
        {"CA file without a certificate",
         config({tunnel({}, {{"tls", true}, {"ca", {cred("ca.key")}}})}),
         warning("Falied to load CA certificate file: " + cred("ca.key") + ".")},
        {"only the first failing tunnel is examined",
         config({tunnel({{"ca", {missing}}}), tunnel({{"ca", {cred("ca.key")}}})}),
         warning("Failed to read CA certificate file: " + missing + ".",
                 "open " + missing + ": no such file or directory")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = load(c.cfg);
        EXPECT_EQ(l.status, 2);
        EXPECT_EQ(l.err, c.want + kAbort);
    }
}

TEST(LoadFilesTest, NormalisesWordsAndFillsCaData) {
    json cfg = config({tunnel({{"certs", {pair(cred("rsa.pem"), cred("rsa.key"))}},
                               {"client-auth", " Optional"},
                               {"client-verify", "CERT "},
                               {"ca", {cred("ca.pem"), cred("chain.pem")}},
                               {"ca_pem", {{{"cert", "stale"}, {"cert_pem", "stale"}}}}},
                              {{"tls", true}, {"server-verify", "\tSkip"}, {"ca", {cred("ca.pem")}}})});
    Loaded l = load(cfg);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const Tunnel& t = Items(l.record.Tunnels)[0];
    EXPECT_EQ(t.Listen.ClientAuth, "optional");
    EXPECT_EQ(t.Listen.ClientVerify, "cert");
    EXPECT_EQ(t.Connect.ServerVerify, "skip");
    ASSERT_EQ(Items(t.Listen.CADatas).size(), 2u);
    EXPECT_EQ(Items(t.Listen.CADatas)[0].CertFile, cred("ca.pem"));
    EXPECT_EQ(Items(t.Listen.CADatas)[0].CertPem, creds().Text("ca.pem"));
    EXPECT_EQ(Items(t.Listen.CADatas)[1].CertPem, creds().Text("chain.pem"));
    ASSERT_EQ(Items(t.Connect.CADatas).size(), 1u);
}

TEST(LoadFilesTest, ClientAuthNeedingNoCaAndSidesLeftAlone) {
    json cfg = config({
        tunnel({{"certs", {pair(cred("ec.pem"), cred("ec.key"))}}, {"client-auth", "request"}}),
        tunnel({{"client-auth", "required"}}),
        // A plain backend: its files are neither read nor examined, and its
        // "ca_pem" stays as written.
        tunnel({}, {{"tls", false},
                    {"certs", {pair("", "/missing.key")}},
                    {"ca", {"/missing-ca.pem"}},
                    {"ca_pem", {{{"cert", "kept"}, {"cert_pem", "as written"}}}}}),
    });
    Loaded l = load(cfg);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const TCPConnect& plain = Items(l.record.Tunnels)[2].Connect;
    EXPECT_EQ(Items(plain.CACerts)[0], "/missing-ca.pem");
    ASSERT_EQ(Items(plain.CADatas).size(), 1u);
    EXPECT_EQ(Items(plain.CADatas)[0].CertPem, "as written");
    EXPECT_EQ(Items(plain.Certs)[0].KeyFile, "/missing.key");
}

TEST(LoadFilesTest, RelativePathsFollowTheConfigurationFile) {
    test::TempDir dir;
    dir.write("etc/certs/a.pem", creds().Text("ec.pem"));
    dir.write("etc/keys/a.key", creds().Text("ec.key"));
    dir.write("etc/ca.pem", creds().Text("ca.pem"));
    json cfg = config({tunnel({{"certs", {pair("certs/a.pem", " ./keys//a.key ")}}, {"ca", {"certs/../ca.pem"}}})});

    Loaded absolute = load(cfg, dir.path() + "/etc/c.json");
    ASSERT_EQ(absolute.status, 0) << absolute.err;
    EXPECT_EQ(listenPair(absolute).CertFile, dir.path() + "/etc/certs/a.pem");
    EXPECT_EQ(listenPair(absolute).KeyFile, dir.path() + "/etc/keys/a.key");
    EXPECT_EQ(Items(Items(absolute.record.Tunnels)[0].Listen.CACerts)[0], dir.path() + "/etc/ca.pem");

    // A relative configuration path keeps the results relative to the
    // working directory.
    Loaded relative = load(cfg, "etc/c.json", "", dir.path());
    ASSERT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(listenPair(relative).CertFile, "etc/certs/a.pem");
    EXPECT_EQ(listenPair(relative).CertPem, creds().Text("ec.pem"));
    Loaded bare = load(cfg, "c.json", "", dir.path() + "/etc");
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(listenPair(bare).KeyFile, "keys/a.key");
}

}  // namespace
}  // namespace halvorine
