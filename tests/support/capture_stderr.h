// Captures what the process writes to descriptor 2 while the object lives,
// for the console reports, which go out with write(2).
#pragma once

#include <string>

namespace halvorine::test {

class CaptureStderr {
public:
    CaptureStderr();
    ~CaptureStderr();
    CaptureStderr(const CaptureStderr&) = delete;
    CaptureStderr& operator=(const CaptureStderr&) = delete;

    // What was written so far.
    std::string text() const;

private:
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace halvorine::test
