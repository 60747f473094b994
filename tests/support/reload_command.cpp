/*
 * Prepares the certificate files a test rotates between, and judges the output of a reload. The
 * constructor makes one CA and four leaves and writes them once; afterwards a test changes sets by
 * naming other paths. RunReload only runs the command, while ReloadProblem compares its exit
 * status and both output streams with the exact text expected.
 */
#include "support/reload_command.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace halvorine::test {

namespace {

const char* kindName(KeyKind kind) { return kind == KeyKind::Rsa2048 ? "rsa" : "ec"; }

// Keeps a reported problem on one line: "a\nb\n" becomes "a|b|".
std::string linesOf(const std::string& text) {
    std::string out = text;
    std::replace(out.begin(), out.end(), '\n', '|');
    return out;
}

}  // namespace

RotatingCredentials::RotatingCredentials(const std::string& dir)
    : dir_(dir), caPath_(dir + "/ca.pem"), ca_(MakeRoot("rotation CA")) {
    auto write = [](const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        // fclose is checked too, since buffered text may reach the disk only there and a full disk
        // would show up no earlier.
        if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
            throw std::runtime_error("cannot write " + path);
    };
    write(caPath_, ca_.certPem);
    for (int set = 0; set < 2; ++set) {
        for (KeyKind kind : {KeyKind::EcP256, KeyKind::Rsa2048}) {
            // The comparison serves as the index: 0 for the EC leaf, 1 for the RSA leaf. leaf()
            // uses the same rule.
            Credential& leaf = leaves_[set][kind == KeyKind::Rsa2048];
            leaf = MakeLeaf(ca_, "rotation " + std::to_string(set) + " " + kindName(kind), LocalNames(), kind);
            write(certPath(set, kind), leaf.certPem);
            write(keyPath(set, kind), leaf.keyPem);
        }
    }
}

const Credential& RotatingCredentials::leaf(int set, KeyKind kind) const {
    // Only the lowest bit of set counts, here and in the two paths, so a running round number can
    // be passed: round 5 means set 1.
    return leaves_[set & 1][kind == KeyKind::Rsa2048];
}

std::string RotatingCredentials::certPath(int set, KeyKind kind) const {
    return dir_ + "/" + std::to_string(set & 1) + "-" + kindName(kind) + ".pem";
}

std::string RotatingCredentials::keyPath(int set, KeyKind kind) const {
    return dir_ + "/" + std::to_string(set & 1) + "-" + kindName(kind) + ".key";
}

RunResult RunReload(const std::string& config, std::chrono::seconds timeout, const std::string& program) {
    RunOptions options;
    options.timeout = timeout;
    return Run(program, {"reload", "--mono", "--config", config}, options);
}

std::string ReloadProblem(const RunResult& result, const std::vector<std::string>& tunnels, int64_t generation) {
    // Tested first, as a command killed at its deadline has no exit status of its own to judge.
    if (result.timedOut) return "halvorinectl reload did not end in time";
    if (result.status != 0) {
        return "halvorinectl reload ended with status " + std::to_string(result.status) + ": " + linesOf(result.err);
    }
    std::string want = "SUCCESS: Reloaded successfully: configuration generation " + std::to_string(generation) +
                       " is in force.\n";
    if (result.err != want) return "halvorinectl reload said on standard error: " + linesOf(result.err);
    // One line for each tunnel, then the blank line that ends the report.
    std::vector<std::string> said, kept;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) said.push_back(line);
    // For "Tunnel a: kept.\n\n" getline yields the tunnel's line and then an empty one. That empty
    // last entry must be there, and it is dropped before the comparison.
    if (said.empty() || !said.back().empty()) return "halvorinectl reload printed: " + linesOf(result.out);
    said.pop_back();
    for (const std::string& tunnel : tunnels) kept.push_back("Tunnel " + tunnel + ": kept.");
    // Sorting both sides makes the order of the tunnels irrelevant, but the counts still matter: a
    // line printed twice for one tunnel is a mismatch.
    std::sort(said.begin(), said.end());
    std::sort(kept.begin(), kept.end());
    if (said != kept) return "halvorinectl reload printed: " + linesOf(result.out);
    return "";
}

}  // namespace halvorine::test
