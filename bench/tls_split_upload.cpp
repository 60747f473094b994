// CPU of a TLS receiver whose records arrive in pieces, as they do on any
// real network: an upload of MEGABYTES through a halvorine TLS listener (to a
// discarding plain backend) and to `openssl s_server` (writing to a file),
// the ciphertext sent in PIECE-byte segments GAP_US microseconds apart.
// Prints each receiver's CPU time over the upload (user + system, from
// /proc), median of REPEATS runs, and halvorine's ratio to s_server.
//
//   g++ -O2 -std=c++20 -Itests bench/tls_split_upload.cpp tests/support/pki.cpp
//       -lssl -lcrypto -lpthread -o build/tls_split_upload      (one line)
//   build/tls_split_upload [HALVORINE] [MEGABYTES] [PIECE] [GAP_US] [REPEATS]
//
// Defaults: build/halvorine 3 1448 500 3. Both receivers are pinned to core
// 0 (taskset), the sender runs elsewhere.
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/pki.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "tls_split_upload: %s\n", what.c_str());
    std::exit(1);
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Binding to port 0 lets the kernel choose an unused port, which getsockname then reads back.
// SOCK_CLOEXEC keeps the socket out of the receivers that spawn() starts.
int listenAny(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) die("listen");
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// The number has to be known before the receiver starts, since it goes into its configuration or
// command line; so the listener that found it is closed again at once.
int freePort() {
    int port = 0;
    close(listenAny(&port));
    return port;
}

// Retries for up to ten seconds, because the receiver has only just been spawned and may not be
// listening yet. Each attempt takes a fresh socket.
int connectTo(int port) {
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            int on = 1;
            // Without this, Nagle's algorithm could merge small sends waiting for an
            // acknowledgement, and the pieces would no longer arrive as pieces.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        close(fd);
    }
    die("connect");
}

// Counts this one process with all its threads, but not its children. The resolution is one clock
// tick: at 100 ticks a second, 7 ticks give 0.07.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or parentheses, so splitting starts
    // after the last one. The first word read is then field 3 of the line, and words 12 and 13 are
    // fields 14 and 15, utime and stime.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12 || i == 13) ticks += std::stol(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Standard input is a pipe held open until the end: s_server ends its
// session at the end of its input.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
    static int input[2] = {-1, -1};
    if (input[0] < 0 && pipe(input) != 0) die("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        FILE* o = std::fopen(out.c_str(), "w");
        dup2(fileno(o), 1);
        dup2(input[0], 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if the exec failed; _exit leaves the parent's exit handlers and copied
        // stdio buffers alone.
        _exit(127);
    }
    return pid;
}

// Waits until the process is gone, so one receiver never shares core 0 with the next.
void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// The temporary stream is flushed and closed at the end of its statement, so the file is complete
// before a receiver is given the path.
std::string writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    return path;
}

// Escapes newlines only, which is enough for PEM text: it has no quotes or backslashes.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

struct Upload {
    // Ciphertext bytes per send, regardless of record boundaries. Must be above 0, as upload()
    // advances by it.
    int piece;
    std::chrono::microseconds gap;
    std::string plain;
};

// Handshakes, then sends the records of the upload in pieces; the
// receiver's CPU seconds from the first piece until done() holds.
double upload(SSL_CTX* ctx, int port, pid_t receiver, const Upload& u, const std::function<bool()>& done) {
    int fd = connectTo(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) die("handshake");
    // The records, made in memory.
    BIO* socketBio = SSL_get_wbio(ssl);
    // SSL_set0_wbio drops the reference to the BIO it replaces. This extra one keeps the socket
    // BIO ours until it is handed back below.
    BIO_up_ref(socketBio);
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, memory);
    // 16384 bytes is the largest plaintext a TLS record carries, so each write seals one full
    // record: 3 MB makes 192. With 1448-byte pieces a full record spans at least 12 of them.
    for (size_t at = 0; at < u.plain.size(); at += 16384) {
        int n = static_cast<int>(std::min<size_t>(16384, u.plain.size() - at));
        if (SSL_write(ssl, u.plain.data() + at, n) != n) die("seal");
    }
    char* bytes = nullptr;
    long n = BIO_get_mem_data(memory, &bytes);
    // Copied because the bytes belong to the memory BIO, which is freed when the socket BIO takes
    // its place again.
    std::string records(bytes, static_cast<size_t>(n));
    SSL_set0_wbio(ssl, socketBio);
    std::this_thread::sleep_for(200ms);  // the handshake settles at the receiver

    double before = cpuSeconds(receiver);
    // Send times follow a fixed schedule rather than a sleep after each send, so late wake-ups do
    // not add up. The default 3 MB needs over 2,170 pieces, about 1.1 s.
    auto next = Clock::now();
    for (size_t at = 0; at < records.size(); at += static_cast<size_t>(u.piece)) {
        size_t n = std::min(records.size() - at, static_cast<size_t>(u.piece));
        if (send(fd, records.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) die(std::string("send: ") + std::strerror(errno));
        next += u.gap;
        std::this_thread::sleep_until(next);
    }
    // The receiver may still be working through buffered data after the last send; waiting for
    // done() includes that work in the figure.
    for (auto end = Clock::now() + 30s; !done(); std::this_thread::sleep_for(1ms)) {
        if (Clock::now() > end) die("the upload did not arrive");
    }
    // Read before the connection is torn down, so that closing it is not counted.
    double spent = cpuSeconds(receiver) - before;
    SSL_free(ssl);
    close(fd);
    return spent;
}

// Needs at least one value; with an even count it takes the upper of the middle two, so 1, 2, 3, 4
// gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string halvorine = argc > 1 ? argv[1] : "build/halvorine";
    long megabytes = argc > 2 ? std::atol(argv[2]) : 3;
    Upload u{argc > 3 ? std::atoi(argv[3]) : 1448, std::chrono::microseconds(argc > 4 ? std::atol(argv[4]) : 500),
             std::string(static_cast<size_t>(megabytes) << 20, 'x')};
    int repeats = argc > 5 ? std::atoi(argv[5]) : 3;
    signal(SIGPIPE, SIG_IGN);
    // The sender keeps off the receivers' core.
    cpu_set_t others;
    CPU_ZERO(&others);
    // Starts at 1 to leave out core 0. This comes before the backend thread is created, because
    // threads inherit the mask; the receivers inherit it too, but taskset sets their own.
    for (int c = 1; c < CPU_SETSIZE && c < static_cast<int>(std::thread::hardware_concurrency()); ++c)
        CPU_SET(c, &others);
    sched_setaffinity(0, sizeof others, &others);

    char dirTemplate[] = "/tmp/tls_split_upload.XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    halvorine::test::Credential cred = halvorine::test::MakeSelfSigned("receiver");
    std::string cert = writeFile(dir + "/cert.pem", cred.certPem), key = writeFile(dir + "/key.pem", cred.keyPem);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());

    // The discarding backend behind halvorine, counting what arrives.
    int backendPort = 0;
    int backendFd = listenAny(&backendPort);
    // Never reset between runs: each run compares against the value it started from. With 3 MB,
    // the second run begins at 3145728 and is done at 6291456.
    std::atomic<size_t> arrived{0};
    std::thread backend([&] {
        for (;;) {
            int fd = accept4(backendFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::thread([fd, &arrived] {
                char buffer[65536];
                for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) arrived += static_cast<size_t>(n);
                close(fd);
            }).detach();
        }
    });

    std::vector<double> ours, theirs;
    for (int r = 0; r < repeats; ++r) {
        int port = freePort();
        std::string config = writeFile(
            dir + "/halvorine.json",
            "{\"tunnels\": [{\"listen\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
                ", \"certs\": [{\"cert\": \"cert.pem\", \"key\": \"key.pem\", \"cert_pem\": " +
                jsonString(cred.certPem) + ", \"key_pem\": " + jsonString(cred.keyPem) +
                "}]}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(backendPort) +
                ", \"timeout\": 5}}]}");
        // taskset executes the program in its own process, so the returned pid is the one whose
        // CPU time is read.
        pid_t relay = spawn({"taskset", "-c", "0", halvorine, "--daemon", "--mono", "--config", config}, "/dev/null");
        size_t start = arrived;
        ours.push_back(upload(ctx, port, relay, u, [&] { return arrived - start >= u.plain.size(); }));
        stop(relay);

        port = freePort();
        std::string out = dir + "/s_server.out";
        pid_t server = spawn({"taskset", "-c", "0", "openssl", "s_server", "-quiet", "-naccept", "1", "-accept",
                              "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key},
                             out);
        // s_server writes the decrypted upload to its standard output, so the file's size shows
        // the progress. spawn() truncates the file before the server starts, so an earlier run's
        // size cannot end the wait.
        theirs.push_back(upload(ctx, port, server, u, [&] {
            struct stat st{};
            return stat(out.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= u.plain.size();
        }));
        stop(server);
    }
    // Wakes the backend thread from its blocked accept, which then fails and ends the loop; close
    // alone would not, and the join would hang.
    shutdown(backendFd, SHUT_RDWR);
    close(backendFd);
    backend.join();

    // rmdir removes only an empty directory, so the files go first.
    for (const char* name : {"/cert.pem", "/key.pem", "/halvorine.json", "/s_server.out"}) unlink((dir + name).c_str());
    rmdir(dir.c_str());

    double a = median(ours), b = median(theirs);
    std::printf("upload %ld MB, records in %d-byte pieces %ld us apart, %d repeats (median CPU seconds)\n", megabytes,
                u.piece, static_cast<long>(u.gap.count()), repeats);
    // A short upload can cost less than one clock tick and read as 0; the ratio is then printed as
    // 0 instead of dividing by it.
    std::printf("halvorine       %.3f\nopenssl s_server %.3f\nratio           %.2f\n", a, b, b > 0 ? a / b : 0.0);
    return 0;
}
