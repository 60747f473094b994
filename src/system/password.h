// The pass phrase prompt on the terminal, with echo off while reading.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvorine {

struct PasswordResult {
    std::string text;  // may be non-empty together with an error
    Err err;
};

// The error of a line that ends without a line feed.
inline constexpr std::string_view kEndOfInput = "end of input";

// Writes prompt to outFd, reads one line from standard input (with the
// terminal's echo off when standard input is a character device), and ends by
// writing one line feed to outFd whatever happens. The line comes back
// without the white space around it.
PasswordResult GetPassword(std::string_view prompt, int outFd);

}  // namespace halvorine
