// Running a piece of the program in a forked child, for code that ends the
// process (fatal reports) or works on the standard descriptors: the child's
// standard output and error are captured, its standard input is a pipe
// holding the given text (or the null device), and it can send findings
// back through a pipe.
#pragma once

#include <functional>
#include <string>

namespace halvorine::test {

struct ForkOptions {
    std::string input;     // standard input: a pipe holding this text, then closed
    bool nullInput = false;  // standard input from /dev/null instead
    int timeoutSeconds = 60;
};

struct ForkResult {
    int status = -1;  // exit status, -1 when killed by a signal
    std::string out;
    std::string err;
    std::string report;  // what fn wrote to its report descriptor
};

// fn runs in the child with a descriptor for its report; the child ends with
// _exit(0) when fn returns.
ForkResult RunForked(const std::function<void(int reportFd)>& fn, const ForkOptions& options = {});

}  // namespace halvorine::test
