// A TLS tunnel through the hand-off: the daemon process serves with a key
// that only the launcher could read, decrypted with a pass phrase full of
// characters that JSON and the configuration reader treat specially.
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/daemon_harness.h"
#include "support/loopback.h"
#include "support/openssl_credentials.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"

namespace halvorine::test {
namespace {

namespace fs = std::filesystem;

// As typed: markup characters, both quotes, a backslash, non-ASCII.
const std::string passphrase = "<&>\"'\\ \xc3\xa9\xe2\x9c\x93 x";
const std::string passphraseJson = "<&>\\\"'\\\\ \xc3\xa9\xe2\x9c\x93 x";

// Connects with TLS, trusting only certPem for 127.0.0.1, sends a message
// and returns what came back, or a description of what failed.
std::string tlsEcho(int port, const std::string& certPem, const std::string& message) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), cert);
    X509_free(cert);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx.get()), "127.0.0.1");
    TlsClient client(ctx.get(), port);
    if (!client.handshook()) return "handshake failed: " + client.error();
    if (!client.send(message)) return "write failed";
    return client.receive(message.size());
}

// The launcher on a pseudo-terminal, as an operator starts it: what the
// terminal shows, and a way to type into it. Not a session leader, so that
// its end does not hang up the daemon, which keeps the terminal.
class Terminal {
public:
    Terminal() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
    }
    ~Terminal() {
        close(master_);
        close(slave_);
    }

    pid_t start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                const std::map<std::string, std::string>& env) {
        RunOptions options;
        options.cwd = cwd;
        options.env.insert(env.begin(), env.end());
        AdoptOrphans();
        return StartProgram(program, args, options, {slave_, slave_, slave_});
    }

    // Collects output until it holds text; false on timeout.
    bool waitFor(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
            if (shown_.find(text) != std::string::npos) return true;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t got = read(master_, buf, sizeof buf);
            if (got > 0) shown_.append(buf, static_cast<size_t>(got));
        }
        return shown_.find(text) != std::string::npos;
    }

    // The prompt switches the echo off only after writing its text.
    bool waitForEchoOff(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
            termios modes{};
            if (tcgetattr(slave_, &modes) == 0 && !(modes.c_lflag & ECHO)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void type(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    const std::string& shown() const { return shown_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string shown_;
};

class DaemonTls : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the hand-off to another user needs root";
        chmod(base.path().c_str(), 0755);
        fs::create_directory(tmp);
        chmod(tmp.c_str(), 01777);
        // Only the launcher (root) can read the credentials.
        fs::create_directory(secrets);
        chmod(secrets.c_str(), 0700);
        base.write("secrets/pass", passphrase + "\n");
        OpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "plain.pem", "-out", "cert.pem", "-days",
                 "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"},
                secrets);
        OpenSsl({"rsa", "-in", "plain.pem", "-aes128", "-traditional", "-passout", "file:pass", "-out", "key.pem"},
                secrets);
        ASSERT_NE(ReadFile(secrets + "/key.pem").find("DEK-Info: AES-128-CBC"), std::string::npos);
        certPem = ReadFile(secrets + "/cert.pem");
    }

    std::string config(const std::string& storedPassphraseJson) {
        return base.write(
            "halvorine.json",
            "{\n"
            "  \"user\": \"nobody\",\n"
            "  \"group\": \"nogroup\",\n"
            "  \"tunnels\": [{\n"
            "    \"listen\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(port) + ",\n"
            "      \"certs\": [{\"cert\": \"secrets/cert.pem\", \"key\": \"secrets/key.pem\",\n"
            "                 \"passphrase\": \"" + storedPassphraseJson + "\"}]},\n"
            "    \"connect\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(backend.port()) + "}\n"
            "  }]\n"
            "}\n");
    }

    // The daemon as nobody, with nothing of the credentials left on disk.
    void expectServing(const Daemon& daemon, const std::string& log) {
        EXPECT_EQ(StatusField(daemon.pid(), "Uid"), "65534\t65534\t65534\t65534");
        fs::remove_all(secrets);
        EXPECT_TRUE(FilesWithPrefix(tmp, "halvorine-").empty());
        // The success report can come before the listening task has bound.
        ASSERT_TRUE(WaitForListener(port)) << log;
        EXPECT_EQ(tlsEcho(port, certPem, "through the daemon\n"), "through the daemon\n") << log;
    }

    TempDir base;
    std::string tmp = base.path() + "/tmp";
    std::string secrets = base.path() + "/secrets";
    std::string certPem;
    ScriptedServer backend{EchoScript};
    int port = FreePort();
};

TEST_F(DaemonTls, StoredPassPhraseReachesTheDaemon) {
    RunOptions options;
    options.env["TMPDIR"] = tmp;
    Detached run = RunDetached(RunnableCopy(base.path()), {"--mono", "--config", config(passphraseJson)}, base.path(), options);
    ASSERT_EQ(run.status, 0) << ReadFile(run.errPath);
    Daemon daemon = AdoptedDaemon();
    ASSERT_TRUE(daemon) << ReadFile(run.errPath);
    ASSERT_TRUE(WaitForText(run.errPath, "Start successfully.")) << ReadFile(run.errPath);
    expectServing(daemon, ReadFile(run.errPath));
}

TEST_F(DaemonTls, PassPhraseTypedAtTheTerminalReachesTheDaemon) {
    Terminal terminal;
    pid_t launcher = terminal.start(RunnableCopy(base.path()), {"--mono", "--config", config("wrong")}, base.path(), {{"TMPDIR", tmp}});
    ASSERT_TRUE(terminal.waitFor("Enter secrets/key.pem pass phrase: ")) << terminal.shown();
    ASSERT_TRUE(terminal.waitForEchoOff());
    terminal.type(passphrase + "\n");
    ASSERT_TRUE(terminal.waitFor("Start successfully.")) << terminal.shown();
    EXPECT_EQ(terminal.shown().find(passphrase), std::string::npos) << terminal.shown();
    int status = 0;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.shown();
    Daemon daemon = AdoptedDaemon();
    ASSERT_TRUE(daemon) << terminal.shown();
    expectServing(daemon, terminal.shown());
}

}  // namespace
}  // namespace halvorine::test
