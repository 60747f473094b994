// A TLS tunnel through the hand-off: the daemon process serves with a key
// that only the launcher could read, decrypted with a pass phrase full of
// characters that JSON and the configuration reader treat specially.
#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "e2e/daemon_harness.h"
#include "support/run_binary.h"

namespace halvorine::test {
namespace {

namespace fs = std::filesystem;

// As typed: markup characters, both quotes, a backslash, non-ASCII.
const std::string passphrase = "<&>\"'\\ \xc3\xa9\xe2\x9c\x93 x";
const std::string passphraseJson = "<&>\\\"'\\\\ \xc3\xa9\xe2\x9c\x93 x";

// Listens on 127.0.0.1 and echoes what one connection sends.
class EchoBackend {
public:
    EchoBackend() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoBackend() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        while (!stop_) {
            if (poll(&p, 1, 50) <= 0) continue;
            int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            char buf[4096];
            pollfd c{conn, POLLIN, 0};
            while (!stop_) {
                if (poll(&c, 1, 50) <= 0) continue;
                ssize_t got = read(conn, buf, sizeof buf);
                if (got <= 0 || write(conn, buf, static_cast<size_t>(got)) != got) break;
            }
            close(conn);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Connects with TLS, trusting only certPem for 127.0.0.1, sends a message
// and returns what came back, or a description of what failed.
std::string tlsEcho(int port, const std::string& certPem, const std::string& message) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert);
    X509_free(cert);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string result;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        result = "connect failed";
    } else {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        if (SSL_connect(ssl) != 1) {
            const char* reason = ERR_reason_error_string(ERR_get_error());
            result = std::string("handshake failed: ") + (reason ? reason : "unknown");
        } else if (SSL_write(ssl, message.data(), static_cast<int>(message.size())) <= 0) {
            result = "write failed";
        } else {
            char buf[256];
            while (result.size() < message.size()) {
                int got = SSL_read(ssl, buf, sizeof buf);
                if (got <= 0) break;
                result.append(buf, static_cast<size_t>(got));
            }
        }
        SSL_free(ssl);
    }
    close(fd);
    SSL_CTX_free(ctx);
    return result;
}

void openssl(const std::vector<std::string>& args) {
    RunResult run = Run("/usr/bin/openssl", args);
    ASSERT_EQ(run.status, 0) << run.err;
}

TEST(DaemonTls, EncryptedKeyServesInTheDaemonWithoutItsFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "the hand-off to another user needs root";
    TempDir base;
    chmod(base.path().c_str(), 0755);
    std::string tmp = base.path() + "/tmp";
    fs::create_directory(tmp);
    chmod(tmp.c_str(), 01777);
    // Only the launcher (root) can read the credentials.
    std::string secrets = base.path() + "/secrets";
    fs::create_directory(secrets);
    chmod(secrets.c_str(), 0700);
    std::string passFile = base.write("secrets/pass", passphrase + "\n");
    ASSERT_NO_FATAL_FAILURE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", secrets + "/plain.pem",
                                     "-out", secrets + "/cert.pem", "-days", "1", "-subj", "/CN=localhost", "-addext",
                                     "subjectAltName=IP:127.0.0.1"}));
    ASSERT_NO_FATAL_FAILURE(openssl({"rsa", "-in", secrets + "/plain.pem", "-aes128", "-traditional", "-passout",
                                     "file:" + passFile, "-out", secrets + "/key.pem"}));
    ASSERT_NE(ReadFile(secrets + "/key.pem").find("DEK-Info: AES-128-CBC"), std::string::npos);
    std::string certPem = ReadFile(secrets + "/cert.pem");

    EchoBackend backend;
    int port = FreePort();
    std::string config = base.write(
        "halvorine.json",
        "{\n"
        "  \"user\": \"nobody\",\n"
        "  \"group\": \"nogroup\",\n"
        "  \"tunnels\": [{\n"
        "    \"listen\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(port) + ",\n"
        "      \"certs\": [{\"cert\": \"secrets/cert.pem\", \"key\": \"secrets/key.pem\",\n"
        "                 \"passphrase\": \"" + passphraseJson + "\"}]},\n"
        "    \"connect\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(backend.port()) + "}\n"
        "  }]\n"
        "}\n");
    RunOptions options;
    options.env["TMPDIR"] = tmp;
    Detached run = RunDetached(BinaryPath(), {"--mono", "--config", config}, base.path(), options);
    ASSERT_EQ(run.status, 0) << ReadFile(run.errPath);
    Daemon daemon = AdoptedDaemon();
    ASSERT_TRUE(daemon) << ReadFile(run.errPath);
    ASSERT_TRUE(WaitForText(run.errPath, "Start successfully.")) << ReadFile(run.errPath);
    EXPECT_EQ(StatusField(daemon.pid(), "Uid"), "65534\t65534\t65534\t65534");
    // Nothing of the credentials is left to read on disk.
    fs::remove_all(secrets);
    EXPECT_TRUE(FilesWithPrefix(tmp, "halvorine-").empty());

    EXPECT_EQ(tlsEcho(port, certPem, "through the daemon\n"), "through the daemon\n") << ReadFile(run.errPath);
}

}  // namespace
}  // namespace halvorine::test
