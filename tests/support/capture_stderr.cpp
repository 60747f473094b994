/*
 * Points descriptor 2 at an open temporary file while the object lives and puts the saved
 * descriptor back at the end.
 */
#include "support/capture_stderr.h"

#include <stdio.h>
#include <unistd.h>

namespace halvorine::test {

CaptureStderr::CaptureStderr() {
    FILE* f = tmpfile();
    file_ = dup(fileno(f));
    fclose(f);
    saved_ = dup(2);
    dup2(file_, 2);
}

CaptureStderr::~CaptureStderr() {
    dup2(saved_, 2);
    close(saved_);
    close(file_);
}

std::string CaptureStderr::text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        // pread leaves alone the offset shared with descriptor 2, so later writes still land after
        // the earlier ones.
        ssize_t n = pread(file_, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

}  // namespace halvorine::test
