// The pass phrase prompt on the terminal, with echo off while reading.
#pragma once

#include <string>
#include <string_view>

#include "process/error.h"

namespace halvorine {

struct PasswordResult {
    std::string text;  // may be non-empty together with an error
    Err err;
};

// Writes prompt to outFd, reads one line from standard input, and ends by
// writing one line feed to outFd whatever happens.
PasswordResult GetPassword(std::string_view prompt, int outFd);

}  // namespace halvorine
