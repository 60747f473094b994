// Independent TLS peers for tests: the openssl command run as a child
// process (s_server, s_client), with its standard input from a file and its
// output captured in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/loopback.h"  // FreePort, RandomBytes

namespace halvorine::test {

class ChildProcess {
public:
    // stdinPath empty: /dev/null; "|": a pipe, written with writeStdin.
    ChildProcess(const std::vector<std::string>& argv, const std::string& stdinPath, const std::string& stdoutPath,
                 const std::string& stderrPath);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Exit status, or -1 when the time ran out (the child is then killed) or
    // it died of a signal.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool running();
    void kill();
    // Writes all of data to the pipe on standard input; blocks meanwhile.
    bool writeStdin(const std::string& data);
    void closeStdin();

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// Whether something listens on the TCP port (IPv4 or IPv6), found from
// /proc/net without connecting, so that a one-shot server is not used up.
bool WaitForListen(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace halvorine::test
