// Running a piece of code in a forked child with its standard output and
// error captured, for code that ends the process (fatal reports) or writes
// straight to descriptors 1 and 2.
#pragma once

#include <functional>
#include <string>

namespace halvorine::test {

struct ChildResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when killed by a signal
};

// Runs body in a child; a body that returns ends the child with status 111.
ChildResult RunInChild(const std::function<void()>& body);

}  // namespace halvorine::test
