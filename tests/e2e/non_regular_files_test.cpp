// Paths that name something other than a regular file, as the configuration,
// an include or a credential: each is refused with an error before anything
// is read from it. A device that never ends must not exhaust memory and a
// FIFO without a writer must not hold the launcher, so every run is bounded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "support/openssl_credentials.h"
#include "support/run_binary.h"

namespace halvorine {
namespace {

using nlohmann::json;
using test::TestCredentials;

const TestCredentials& creds() { return TestCredentials::Get(); }

std::string tlsConfig(const std::string& cert, const std::string& key, const std::string& ca) {
    json listen{{"address", "127.0.0.1"}, {"port", 1}, {"certs", {{{"cert", cert}, {"key", key}}}}};
    if (!ca.empty()) listen["ca"] = {ca};
    json tunnel{{"listen", listen}, {"connect", {{"address", "127.0.0.1"}, {"port", 2}}}};
    return json{{"user", "halvorine-no-such-user"}, {"tunnels", {tunnel}}}.dump();
}

TEST(NonRegularFiles, AreRefusedBeforeAnyRead) {
    test::TempDir dir;
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string folder = dir.path() + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string cert = creds().Path("rsa.pem"), key = creds().Path("rsa.key");

    struct Kind {
        std::string path;
        std::string readError;  // from reading it as a file
    } kinds[] = {
        {"/dev/zero", "read /dev/zero: not a regular file"},
        {fifo, "read " + fifo + ": not a regular file"},
        {folder, "read " + folder + ": is a directory"},
    };
    for (const Kind& k : kinds) {
        // Configuration and include paths meet a directory at their status
        // check, credential paths at the read.
        std::string asConfig = k.path == folder ? folder + " isn't a file" : k.readError;
        struct Place {
            const char* name;
            std::string config;  // the --config value
            int status;
            std::string expected;  // part of standard error
        } places[] = {
            {"configuration", k.path, 3,
             "ABORTED: Failed to read configuration file: " + k.path + ".\n         Error: " + asConfig + ".\n"},
            {"include", dir.write("include.json", "%" + k.path + "\n"), 3,
             "ABORTED: Failed to read configuration file: " + dir.path() + "/include.json.\n         Error: " +
                 asConfig + ".\n"},
            {"certificate", dir.write("cert.json", tlsConfig(k.path, key, "")), 2,
             "WARNING: Failed to read server certificate file: " + k.path + ".\n         Error: " + k.readError +
                 ".\n"},
            {"key", dir.write("key.json", tlsConfig(cert, k.path, "")), 2,
             "WARNING: Failed to read server private key file: " + k.path + ".\n         Error: " + k.readError +
                 ".\n"},
            {"CA", dir.write("ca.json", tlsConfig(cert, key, k.path)), 2,
             "WARNING: Failed to read CA certificate file: " + k.path + ".\n         Error: " + k.readError + ".\n"},
        };
        for (const Place& p : places) {
            SCOPED_TRACE(std::string(p.name) + " " + k.path);
            test::RunOptions options;
            options.timeout = std::chrono::seconds(20);
            test::RunResult r = test::RunHalvorine({"--foreground", "--mono", "--config", p.config}, options);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.status, p.status) << r.err;
            EXPECT_NE(r.err.find(p.expected), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace halvorine
