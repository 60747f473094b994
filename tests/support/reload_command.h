// Reloads of a running daemon through the real halvorinectl, for tests that
// rotate certificates under load: two sets of leaves under one CA, written
// as files a configuration names, and one reload command run and held to
// what it must say.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/pki.h"
#include "support/run_binary.h"

namespace halvorine::test {

// Sets 0 and 1 of an RSA and an EC leaf for the local names, all under one
// CA, as PEM files in dir: dir/ca.pem, dir/<set>-rsa.pem and .key,
// dir/<set>-ec.pem and .key.
class RotatingCredentials {
public:
    explicit RotatingCredentials(const std::string& dir);
    const std::string& caPath() const { return caPath_; }
    const Credential& ca() const { return ca_; }
    const Credential& leaf(int set, KeyKind kind) const;
    std::string certPath(int set, KeyKind kind) const;
    std::string keyPath(int set, KeyKind kind) const;

private:
    std::string dir_;
    std::string caPath_;
    Credential ca_;
    Credential leaves_[2][2];
};

// halvorinectl reload --mono --config config, killed after timeout.
RunResult RunReload(const std::string& config, std::chrono::seconds timeout = std::chrono::seconds(90),
                    const std::string& program = CtlBinaryPath());

// Why result is not a reload that kept every one of tunnels (their names as
// the daemon gives them) and put generation in force; empty when it is.
std::string ReloadProblem(const RunResult& result, const std::vector<std::string>& tunnels, int64_t generation);

}  // namespace halvorine::test
