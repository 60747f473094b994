// Session tickets under a shared key file, through the real daemon: two
// daemons resume each other's tickets, a key added by a reload issues the
// new ones while the older still opens, malformed files are refused at the
// start and at a reload, and without the key each daemon's tickets are its
// own as before.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e/daemon_harness.h"
#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/pki.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SessionPtr = std::shared_ptr<SSL_SESSION>;

// Each search resumes one character after the last hit, so overlapping hits count too: "aa" in
// "aaa" gives 2. The piece must not be empty, or every position of the text would count as a hit.
int count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// A failed handshake leaves the defaults in place, so resumed == false alone does not show that a
// ticket was refused. Check echoed beside it, as most callers here do.
struct Visit {
    bool echoed = false;
    bool resumed = false;
    SessionPtr session;
    std::string ticketName;  // the first 16 bytes of the ticket the server sent
};

// A connection that offers session when given; the echo makes the client
// read the ticket that follows the handshake.
Visit visit(SSL_CTX* ctx, int port, SSL_SESSION* session = nullptr) {
    TlsClient client(ctx, port, "", true, session);
    Visit v;
    if (!client.handshook()) return v;
    v.echoed = client.echoes("ticket please");
    v.resumed = SSL_session_reused(client.ssl()) == 1;
    // Taken after the echo: under TLS 1.3 the ticket arrives after the handshake, and a session
    // fetched earlier could not be resumed. get1 adds a reference which the deleter drops, so the
    // session outlives this client and can be offered to another daemon.
    v.session.reset(SSL_get1_session(client.ssl()), SSL_SESSION_free);
    const unsigned char* ticket = nullptr;
    size_t size = 0;
    if (v.session) SSL_SESSION_get0_ticket(v.session.get(), &ticket, &size);
    // The bytes belong to the session, hence the copy. Without a session, or with a ticket under
    // 16 bytes, the name stays empty and equals no key's name.
    if (size >= 16) v.ticketName.assign(reinterpret_cast<const char*>(ticket), 16);
    return v;
}

// Runs the control program to its end, with 120 seconds allowed. It checks nothing itself; callers
// judge the status and the output.
RunResult ctl(const std::vector<std::string>& args) {
    RunOptions options;
    options.timeout = 120s;
    return Run(CtlBinaryPath(), args, options);
}

// Each test gets a fresh directory, echo backend, certificate and client context. Members are
// initialised in the order they are declared, so ca must stay above leaf, which it signs.
class TicketKeys : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (geteuid() != 0) GTEST_SKIP() << "halvorinectl and the control socket are root's";
        ::chmod(dir.path().c_str(), 0755);
        for (auto [name, text] : {std::pair{"cert.pem", leaf.certPem}, {"key.pem", leaf.keyPem}}) {
            ::chmod(dir.write(name, text).c_str(), 0600);
        }
    }

    // A key of 80 bytes (or 48) whose name starts with tag.
    static std::string key(char tag, size_t size = 80) {
        std::string bytes = RandomBytes(size);
        bytes[0] = tag;
        return bytes;
    }

    // Replaces the whole file, so a key left out of the list is dropped from it. Order matters:
    // the last key issues new tickets and the ones before it only open old ones. The comment and
    // the blank line on top make every well-formed file also check that such lines are skipped.
    void writeKeys(const std::vector<std::string>& keys, const std::string& name = "tickets.keys") {
        std::string text = "# shared by the fleet\n\n";
        for (const std::string& k : keys) text += Base64(k) + "\n";
        ::chmod(dir.write(name, text).c_str(), 0600);
    }

    // A --foreground daemon as root on its own port and control socket,
    // with the key file when keysFile is not empty.
    std::string config(int port, const std::string& keysFile, const std::string& name) {
        // The extra pair of braces round cert and key makes certs an array holding one object;
        // with one pair fewer it would be the object itself.
        json listen = {{"address", "127.0.0.1"}, {"port", port}, {"certs", {{{"cert", "cert.pem"}, {"key", "key.pem"}}}}};
        // The socket is named after the daemon, so several daemons can run out of the same
        // directory without meeting on one socket.
        json record = {{"user", "root"},
                       {"control", dir.path() + "/run/" + name + ".sock"},
                       {"tunnels", {{{"listen", listen}, {"connect", {{"address", "127.0.0.1"}, {"port", backend.port()}}}}}}};
        // Left out altogether rather than written as an empty string, so a daemon without the file
        // has no such setting at all.
        if (!keysFile.empty()) record["ticket-keys"] = keysFile;
        std::string path = dir.write(name + ".json", record.dump(2));
        ::chmod(path.c_str(), 0644);
        return path;
    }

    // The checks are EXPECTs, so a daemon that failed to start is still returned and the test goes
    // on to fail at its first visit. Callers keep the pointer for as long as they need the daemon.
    std::unique_ptr<DaemonProcess> start(const std::string& configFile, int port) {
        auto d = std::make_unique<DaemonProcess>(std::vector<std::string>{"--foreground", "--mono", "--config", configFile});
        EXPECT_TRUE(d->waitStarted()) << d->err();
        EXPECT_TRUE(WaitForListener(port));
        return d;
    }

    TempDir dir;
    ScriptedServer backend{EchoScript};
    Credential ca = MakeRoot("tickets root");
    Credential leaf = MakeLeaf(ca, "tickets");
    // No verify mode is set, and an OpenSSL client then accepts whatever certificate it is shown,
    // so the test's root need not be trusted here.
    CtxPtr client{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
};

TEST_F(TicketKeys, TwoDaemonsWithOneFileResumeEachOthersTickets) {
    const std::string older = key('a'), newest = key('b');
    // The newest key stands last, which makes it the issuing one.
    writeKeys({older, newest});
    int one = FreePort(), two = FreePort(), alone = FreePort();
    // One daemon gets the relative name and the next the absolute path; both must lead to the same
    // keys.
    auto first = start(config(one, "tickets.keys", "one"), one);
    auto second = start(config(two, dir.path() + "/tickets.keys", "two"), two);
    auto own = start(config(alone, "", "alone"), alone);

    // Each version is tried alone because tickets travel differently: within the handshake in TLS
    // 1.2, after it in TLS 1.3.
    for (int tls : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(tls);
        SSL_CTX_set_min_proto_version(client.get(), tls);
        SSL_CTX_set_max_proto_version(client.get(), tls);
        Visit fresh = visit(client.get(), one);
        ASSERT_TRUE(fresh.echoed);
        EXPECT_FALSE(fresh.resumed);
        EXPECT_EQ(fresh.ticketName, newest.substr(0, 16));
        // The second daemon has never met this client, so it can resume only by opening the ticket
        // with the shared key.
        Visit there = visit(client.get(), two, fresh.session.get());
        ASSERT_TRUE(there.echoed);
        EXPECT_TRUE(there.resumed);
        Visit back = visit(client.get(), one, there.session.get());
        EXPECT_TRUE(back.echoed);
        EXPECT_TRUE(back.resumed);
        // Without the key a daemon's tickets are its own, and it resumes its
        // own as before.
        Visit stranger = visit(client.get(), alone, fresh.session.get());
        // A ticket that cannot be opened must cost a full handshake, not the connection.
        ASSERT_TRUE(stranger.echoed);
        EXPECT_FALSE(stranger.resumed);
        Visit again = visit(client.get(), alone, stranger.session.get());
        EXPECT_TRUE(again.echoed);
        EXPECT_TRUE(again.resumed);
        // The same in the other direction: the fleet's daemon cannot open a ticket made under the
        // lone daemon's own key.
        EXPECT_FALSE(visit(client.get(), one, stranger.session.get()).resumed);
    }
}

TEST_F(TicketKeys, AKeyAddedByAReloadIssuesWhileTheOlderStillOpens) {
    const std::string older = key('a'), newer = key('b');
    writeKeys({older});
    int port = FreePort();
    std::string configFile = config(port, "tickets.keys", "rotated");
    auto daemon = start(configFile, port);
    Visit before = visit(client.get(), port);
    ASSERT_TRUE(before.echoed);
    EXPECT_EQ(before.ticketName, older.substr(0, 16));

    // The older key stays in the file, now in front, so it still opens tickets but no longer
    // issues them.
    writeKeys({older, newer});
    RunResult r = ctl({"reload", "--mono", "--config", configFile});
    ASSERT_EQ(r.status, 0) << r.err << daemon->err();
    // This ticket was issued before the reload, under the older key.
    Visit resumed = visit(client.get(), port, before.session.get());
    ASSERT_TRUE(resumed.echoed);
    EXPECT_TRUE(resumed.resumed);
    // Renewed under the newest key.
    EXPECT_EQ(resumed.ticketName, newer.substr(0, 16));
    Visit fresh = visit(client.get(), port);
    EXPECT_EQ(fresh.ticketName, newer.substr(0, 16));
    EXPECT_TRUE(visit(client.get(), port, fresh.session.get()).resumed);

    // A key dropped from the file opens nothing after the next reload.
    writeKeys({newer});
    r = ctl({"reload", "--mono", "--config", configFile});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same session that resumed after the first reload. Only the file has changed since, so
    // the refusal comes from the missing key.
    Visit dropped = visit(client.get(), port, before.session.get());
    EXPECT_TRUE(dropped.echoed);
    EXPECT_FALSE(dropped.resumed);
    EXPECT_EQ(dropped.ticketName, newer.substr(0, 16));
}

// The launcher reads the file as root and hands its keys to the daemon
// process under the configured account; --showcfg shows the path alone.
TEST_F(TicketKeys, TheKeysReachADaemonOfAnotherAccountAndOnlyThePathIsShown) {
    const std::string newest = key('n');
    writeKeys({key('o'), newest});
    std::filesystem::create_directory(dir.path() + "/tmp");
    ::chmod((dir.path() + "/tmp").c_str(), 01777);
    int handed = FreePort(), foreground = FreePort();
    std::string configFile = config(handed, "tickets.keys", "handed");
    // config() always writes root as the user, so the record is read back, changed and written
    // over the same file.
    json record = json::parse(ReadFile(configFile));
    record["user"] = "nobody";
    ::chmod(dir.write("handed.json", record.dump(2)).c_str(), 0644);
    RunOptions options;
    // Points temporary files at a directory of the test's own, whose mode 01777 lets the
    // unprivileged account write there too.
    options.env["TMPDIR"] = dir.path() + "/tmp";
    Detached run = RunDetached(RunnableCopy(dir.path()), {"--mono", "--config", configFile}, dir.path(), options);
    ASSERT_EQ(run.status, 0) << ReadFile(run.errPath);
    Daemon daemon = AdoptedDaemon();
    ASSERT_TRUE(daemon);
    // The launcher's status alone does not show that the tunnel is up, so the test waits for the
    // daemon's message and then for its port.
    ASSERT_TRUE(WaitForText(run.errPath, "Start successfully.")) << ReadFile(run.errPath);
    ASSERT_TRUE(WaitForListener(handed));
    auto other = start(config(foreground, "tickets.keys", "foreground"), foreground);

    Visit fresh = visit(client.get(), handed);
    ASSERT_TRUE(fresh.echoed) << ReadFile(run.errPath);
    EXPECT_EQ(fresh.ticketName, newest.substr(0, 16));
    // The name checked above could be right with a wrong secret behind it. Resuming at a daemon
    // that read the file itself as root shows that the whole key arrived.
    EXPECT_TRUE(visit(client.get(), foreground, fresh.session.get()).resumed);

    RunResult shown = RunHalvorine({"--showcfg", "--mono", "--config", configFile});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The setting appears as it was written, while neither the name the key data travels under nor
    // the newest key's text may appear.
    EXPECT_NE(shown.out.find("\"ticket-keys\": \"tickets.keys\""), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("ticket-keys_data"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find(Base64(newest)), std::string::npos) << shown.out;
}

// Each malformed file, with the error that names it.
struct Malformed {
    const char* name;
    std::string text;
    std::string error;  // after "file <path>"
};

std::vector<Malformed> malformedFiles() {
    std::string good = Base64(RandomBytes(80));
    std::string many;
    for (int i = 0; i < 65; ++i) many += Base64(std::string(1, static_cast<char>(i)) + RandomBytes(79)) + "\n";
    // The second key repeats these first 16 bytes and draws 64 new ones: full length, another
    // secret, the same name.
    std::string twin = RandomBytes(80);
    return {
        {"bad base64", good + "\nnot*base64\n", " line 2: the key is not base64"},
        {"wrong length", "# one\n" + Base64(RandomBytes(64)) + "\n", " line 2: the key has 64 bytes, where 48 or 80 are needed"},
        {"no key", "# nothing but this\n\n", ": no key"},
        {"duplicate names", Base64(twin) + "\n" + Base64(twin.substr(0, 16) + RandomBytes(64)) + "\n",
         " line 2: the key's name is that of the key of line 1"},
        {"too many keys", many, " line 65: more than 64 keys"},
    };
}

TEST_F(TicketKeys, MalformedFilesAreRefusedAtTheStartAndAtAReload) {
    int port = FreePort();
    writeKeys({key('a')});
    std::string configFile = config(port, "tickets.keys", "kept");
    auto daemon = start(configFile, port);
    Visit before = visit(client.get(), port);
    ASSERT_TRUE(before.echoed);
    const std::string path = dir.path() + "/tickets.keys";

    for (const Malformed& m : malformedFiles()) {
        SCOPED_TRACE(m.name);
        ::chmod(dir.write("tickets.keys", m.text).c_str(), 0600);
        // The refused daemon is given the absolute path and the running one the relative name, yet
        // both must report the full path, so one text serves for both.
        const std::string aborted = "ABORTED: Ticket keys settings is invalid.\n         Error: file " + path + m.error;
        int other = FreePort();
        RunResult s = RunHalvorine({"--foreground", "--mono", "--config", config(other, path, "refused")});
        EXPECT_EQ(s.status, 2) << s.err;
        EXPECT_NE(s.err.find(aborted), std::string::npos) << s.err;
        // Exactly one report: the first fault ends the start, with no second failure following
        // from it.
        EXPECT_EQ(count(s.err, "ABORTED: "), 1) << s.err;

        RunResult r = ctl({"reload", "--mono", "--config", configFile});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(aborted), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, "ABORTED: "), 1) << r.err;
        // Unchanged: the same process, still opening its tickets.
        EXPECT_TRUE(daemon->running());
        // The same early session is offered after each refused reload, so the first key must still
        // be in use every time.
        EXPECT_TRUE(visit(client.get(), port, before.session.get()).resumed);
    }
    // The generation is still 1 after a refused reload for every malformed file, so none of them
    // was counted as applied.
    RunResult s = ctl({"status", "--mono", "--config", configFile});
    EXPECT_NE(s.out.find("Configuration generation: 1\n"), std::string::npos) << s.out;

    // A file that cannot be read is the credentials' failure.
    ::unlink(path.c_str());
    RunResult gone = RunHalvorine({"--foreground", "--mono", "--config", config(FreePort(), path, "refused")});
    EXPECT_EQ(gone.status, 2);
    EXPECT_NE(gone.err.find("ABORTED: Failed to read ticket keys file: " + path + ".\n"), std::string::npos) << gone.err;
}

}  // namespace
}  // namespace halvorine::test
