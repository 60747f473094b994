// The shipped example configurations: every one is read and shown by the
// real program, as the examples' README promises, and the README's pinning
// walk-through runs as it is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/find_program.h"
#include "support/loopback.h"
#include "support/run_binary.h"

namespace halvorine::test {
namespace {

namespace fs = std::filesystem;

const fs::path kExamples = fs::path(HALVORINE_SOURCE_DIR) / "examples";

// The top-level *.json files; the pieces under include/ are not whole
// configurations.
std::vector<std::string> exampleFiles() {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(kExamples)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") {
            files.push_back(entry.path().filename().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

RunResult showConfig(const std::string& file) {
    return RunHalvorine({"--showcfg", "--mono", "--config", (kExamples / file).string()});
}

class ExampleConfig : public ::testing::TestWithParam<std::string> {};

TEST_P(ExampleConfig, IsShownWithoutComplaint) {
    RunResult r = showConfig(GetParam());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Configuration file: " + (kExamples / GetParam()).string() + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"tunnels\": ["), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Shipped, ExampleConfig, ::testing::ValuesIn(exampleFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = fs::path(info.param).stem().string();
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

// A key shown only when set: as the last listen key where the example sets
// it, nowhere in the others.
TEST(ExampleConfigs, HandshakeTimeoutIsShownOnlyWhereItIsSet) {
    const std::string shown = "                \"custom\": \"\",\n"
                              "                \"handshake-timeout\": 10\n"
                              "            },\n";
    for (const std::string& file : exampleFiles()) {
        SCOPED_TRACE(file);
        RunResult r = showConfig(file);
        if (file == "handshake-timeout.json") EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
        else EXPECT_EQ(r.out.find("handshake-timeout"), std::string::npos) << r.out;
    }
}

// Each side's proxy-protocol, as the last key of its side where the example
// sets it, nowhere in the others.
TEST(ExampleConfigs, ProxyProtocolIsShownOnlyWhereItIsSet) {
    const std::string listen = "                \"custom\": \"\",\n"
                               "                \"proxy-protocol\": true\n"
                               "            },\n";
    const std::string connect = "                \"custom\": \"\",\n"
                                "                \"proxy-protocol\": 2\n"
                                "            }\n";
    for (const std::string& file : exampleFiles()) {
        SCOPED_TRACE(file);
        RunResult r = showConfig(file);
        if (file == "proxy-protocol.json") {
            EXPECT_NE(r.out.find(listen), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(connect), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.find("proxy-protocol"), std::string::npos) << r.out;
        }
    }
}

// The connection bounds, where the example sets them: max-connections as
// the last listen key, idle-timeout after the connect side; nowhere in the
// others.
TEST(ExampleConfigs, ConnectionBoundsAreShownOnlyWhereTheyAreSet) {
    const std::string listen = "                \"custom\": \"\",\n"
                               "                \"max-connections\": 512\n"
                               "            },\n";
    const std::string tunnel = "                \"custom\": \"\"\n"
                               "            },\n"
                               "            \"idle-timeout\": 300\n"
                               "        }\n";
    for (const std::string& file : exampleFiles()) {
        SCOPED_TRACE(file);
        RunResult r = showConfig(file);
        if (file == "connection-bounds.json") {
            EXPECT_NE(r.out.find(listen), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(tunnel), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.find("max-connections"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("idle-timeout"), std::string::npos) << r.out;
        }
    }
}

// A top-level key shown only when set: last, where the example sets it.
TEST(ExampleConfigs, LogIsShownOnlyWhereItIsSet) {
    for (const std::string& file : exampleFiles()) {
        SCOPED_TRACE(file);
        RunResult r = showConfig(file);
        if (file == "connection-log.json") {
            EXPECT_TRUE(r.out.ends_with("    ],\n    \"log\": \"connections\"\n}\n\n")) << r.out;
        } else {
            EXPECT_EQ(r.out.find("\"log\""), std::string::npos) << r.out;
        }
    }
}

// Shown only when set: as the last top-level key where the example sets it,
// nowhere in the others.
TEST(ExampleConfigs, MetricsIsShownOnlyWhereItIsSet) {
    const std::string shown = "    ],\n    \"metrics\": \"127.0.0.1:9100\"\n}\n";
    for (const std::string& file : exampleFiles()) {
        SCOPED_TRACE(file);
        RunResult r = showConfig(file);
        if (file == "metrics.json") EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
        else EXPECT_EQ(r.out.find("\"metrics\""), std::string::npos) << r.out;
    }
}

// The table of examples/README.md lists exactly the files that are there.
TEST(ExampleConfigs, ReadmeTableListsEveryExample) {
    std::string readme = ReadFile((kExamples / "README.md").string());
    std::vector<std::string> listed;
    std::regex row(R"(\| `([^`]+\.json)` \|.*)");
    std::istringstream lines(readme);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, row)) listed.push_back(match[1]);
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, exampleFiles());
}

std::string withoutWhiteSpace(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
    return text;
}

// The include lines splice in the account and a whole tunnel, and the
// continued custom value arrives as one text with no byte of it cut off:
// the continuation lines of the example stand in the right column. (The
// display wraps long values, so white space is left out of the comparison.)
TEST(ExampleConfigs, IncludesAndContinuationsAreResolved) {
    RunResult r = showConfig("includes-and-continuations.json");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string shown = withoutWhiteSpace(r.out);
    EXPECT_NE(shown.find(R"("user":"halvorine","group":"halvorine")"), std::string::npos) << r.out;
    EXPECT_NE(shown.find(R"("port":443)"), std::string::npos) << r.out;
    EXPECT_NE(shown.find(R"("port":8444)"), std::string::npos) << r.out;
    EXPECT_NE(shown.find(R"("custom":"minVersion:tls1.2;maxVersion:tls1.3;cipherSuites:ecdhe_ecdsa-aes_128_gcm_sha256,)"
                         R"(ecdhe_ecdsa-aes_256_gcm_sha384,ecdhe_ecdsa-chacha20_poly1305_sha256;)"
                         R"(curvePreferences:x25519,p256;)"
                         R"(sessionTicketsDisabled:true")"),
              std::string::npos)
        << r.out;
}

TEST(ExampleConfigs, StoredPassPhraseIsMasked) {
    RunResult r = showConfig("encrypted-key.json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"passphrase\": \"*********\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("change me"), std::string::npos) << r.out;
}

// The indented blocks under heading in the README, each without its indent,
// up to the next heading; HTML comments are passed over.
std::vector<std::string> indentedBlocks(const std::string& readme, const std::string& heading) {
    std::vector<std::string> blocks;
    std::istringstream lines(readme);
    bool inSection = false, inBlock = false, inComment = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#", 0) == 0) {
            if (inSection) break;
            inSection = line == heading;
            continue;
        }
        if (line.find("<!--") != std::string::npos) inComment = true;
        if (inComment) {
            inComment = line.find("-->") == std::string::npos;
            continue;
        }
        if (!inSection) continue;
        if (line.rfind("    ", 0) == 0) {
            if (!inBlock) blocks.emplace_back();
            inBlock = true;
            blocks.back() += line.substr(4) + "\n";
        } else if (!line.empty()) {
            inBlock = false;
        }
    }
    return blocks;
}

// The steps of a walk-through as one bash script: the installed examples are
// the source tree's, each port (as written, then the free one in its place)
// is changed in the steps and in the copy of the example too (the command
// that copy matches becomes copyAs, in which {sed} stands for the sed
// command that changes them), and "sleep 1" waits for the ports to listen
// instead. Each step begins with a "== step N" line on both outputs.
std::string walkThroughScript(const std::vector<std::string>& steps,
                              const std::vector<std::pair<std::string, int>>& ports, const std::regex& copy,
                              std::string copyAs) {
    std::string edit = "sed", listening;
    for (const auto& [written, free] : ports) {
        edit += " -e 's/\\b" + written + "\\b/" + std::to_string(free) + "/'";
        listening += (listening.empty() ? "" : " && ") + std::string("listening ") + std::to_string(free);
    }
    copyAs.replace(copyAs.find("{sed}"), 5, edit);
    std::string script = "listening() { python3 - \"$1\" <<'EOF'\n"
                         "import sys, time\n"
                         "port = ':%04X' % int(sys.argv[1])\n"
                         "for _ in range(300):\n"
                         "    for table in ('/proc/net/tcp', '/proc/net/tcp6'):\n"
                         "        for row in open(table).readlines()[1:]:\n"
                         "            fields = row.split()\n"
                         "            if fields[1].endswith(port) and fields[3] == '0A': sys.exit(0)\n"
                         "    time.sleep(0.1)\n"
                         "sys.exit(1)\n"
                         "EOF\n"
                         "}\n";
    for (size_t i = 0; i < steps.size(); ++i) {
        std::string step = std::regex_replace(steps[i], std::regex("/usr/share/doc/halvorine/examples/"),
                                              kExamples.string() + "/");
        for (const auto& [written, free] : ports) {
            step = std::regex_replace(step, std::regex("\\b" + written + "\\b"), std::to_string(free));
        }
        step = std::regex_replace(step, copy, copyAs);
        step = std::regex_replace(step, std::regex("(^|\n)sleep 1[^\n]*"), "$1" + listening);
        script += "echo '== step " + std::to_string(i) + "'; echo '== step " + std::to_string(i) + "' >&2\n" + step;
    }
    return script;
}

// What a walk-through's step wrote to one output, from its "== step" line.
std::string stepOutput(const std::string& text, int step) {
    size_t from = text.find("== step " + std::to_string(step));
    size_t to = text.find("== step " + std::to_string(step + 1));
    return from == std::string::npos ? std::string() : text.substr(from, to == std::string::npos ? to : to - from);
}

// The origination walk-through: the service reached through its pin, then
// refused for a pin it does not send and for a second certificate of its CA.
TEST(ExampleConfigs, OriginationWalkThroughPinsTheServiceCertificateAlone) {
    for (const char* tool : {"openssl", "python3", "curl", "setsid", "bash"}) {
        if (FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    std::string readme = ReadFile((kExamples / "README.md").string());
    std::vector<std::string> make = indentedBlocks(
        readme, "## A private CA and a service certificate (`remote/private-ca.pem`, `remote/pinned.pem`)");
    std::vector<std::string> steps = indentedBlocks(readme, "### Trying the origination example on one machine");
    ASSERT_EQ(make.size(), 1u);
    ASSERT_EQ(steps.size(), 3u);
    const std::string stub = "# ... the commands above, which leave remote/ here ...\n";
    ASSERT_NE(steps[0].find(stub), std::string::npos) << steps[0];
    steps[0].replace(steps[0].find(stub), stub.size(), make[0]);

    // The example's own ports, 6379 and 6380, are changed in its copy too.
    std::string script = walkThroughScript(steps, {{"6379", FreePort()}, {"6380", FreePort()}},
                                           std::regex("tls-origination\\.json > origination\\.json"),
                                           "tls-origination.json | {sed} > origination.json");
    TempDir dir;
    RunResult r = RunScriptInSession(FindProgram("bash"), script, dir.path(), std::chrono::seconds(120));

    EXPECT_FALSE(r.timedOut);
    ASSERT_EQ(r.status, 0) << "script:\n" << script << "\nout:\n" << r.out << "\nerr:\n" << r.err;
    EXPECT_NE(stepOutput(r.out, 0).find("<HTML><BODY"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(stepOutput(r.err, 0).find("Failed to dial"), std::string::npos) << r.err;
    for (int step : {1, 2}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(stepOutput(r.out, step).find("<HTML>"), std::string::npos) << r.out;
        std::string err = stepOutput(r.err, step);
        EXPECT_NE(err.find("Failed to dial to backend server"), std::string::npos) << r.err;
        EXPECT_NE(err.find("Failed to verify server certificate"), std::string::npos) << r.err;
    }
}

// The rotation walk-through: the first certificate served, the second in
// force once halvorinectl reload returned, the tunnel serving through it.
TEST(ExampleConfigs, RotationWalkThroughServesTheNewCertificateOnceTheReloadReturned) {
    if (geteuid() != 0) GTEST_SKIP() << "the control socket of a run from the file is made under /run by root";
    for (const char* tool : {"openssl", "python3", "curl", "setsid", "bash"}) {
        if (FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    std::string readme = ReadFile((kExamples / "README.md").string());
    std::vector<std::string> steps = indentedBlocks(readme, "### Trying a rotation on one machine");
    ASSERT_EQ(steps.size(), 2u);
    std::string script = walkThroughScript(steps, {{"8443", FreePort()}, {"8000", FreePort()}},
                                           std::regex("cp (\\S+certificate-rotation\\.json) rotation\\.json"),
                                           "{sed} $1 > rotation.json");
    TempDir dir;
    RunResult r = RunScriptInSession(FindProgram("bash"), script, dir.path(), std::chrono::seconds(120));

    EXPECT_FALSE(r.timedOut);
    ASSERT_EQ(r.status, 0) << "script:\n" << script << "\nout:\n" << r.out << "\nerr:\n" << r.err;
    EXPECT_NE(stepOutput(r.out, 0).find("subject=CN = first\n"), std::string::npos) << r.out;
    EXPECT_EQ(stepOutput(r.out, 0).find("second"), std::string::npos) << r.out;
    EXPECT_NE(stepOutput(r.out, 1).find("subject=CN = second\n"), std::string::npos) << r.out;
    EXPECT_NE(stepOutput(r.out, 1).find("Hello through halvorine"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("ABORTED"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace halvorine::test
