/*
 * Fills a temporary directory with a CA, leaf keys and certificates by running the openssl command
 * step by step. The TestCredentials constructor does the work, and Get runs it through a
 * function-local static, so callers share one set. Each command goes through OpenSsl, whose
 * exception ends construction at the first failure. Later commands read files that earlier ones
 * wrote, so their order has to stay.
 */
#include "support/openssl_credentials.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/run_binary.h"

namespace halvorine::test {

const std::vector<LegacyCipherCase>& LegacyCiphers() {
    static const std::vector<LegacyCipherCase> ciphers{
        {"-des", "DES-CBC"},           {"-des3", "DES-EDE3-CBC"},     {"-aes128", "AES-128-CBC"},
        {"-aes192", "AES-192-CBC"},    {"-aes256", "AES-256-CBC"},
    };
    return ciphers;
}

std::string OpenSsl(const std::vector<std::string>& args, const std::string& dir) {
    RunOptions options;
    options.cwd = dir;
    RunResult r = Run("/usr/bin/openssl", args, options);
    if (r.status != 0) {
        std::string line;
        for (const auto& a : args) line += " " + a;
        throw std::runtime_error("openssl" + line + " failed: " + r.err);
    }
    return r.out;
}

std::string TestCredentials::Text(const std::string& name) const { return ReadFile(Path(name)); }

const TestCredentials& TestCredentials::Get() {
    static const TestCredentials set;
    return set;
}

TestCredentials::TestCredentials() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/halvorine-creds-XXXXXX";
    // mkdtemp replaces the X characters inside the string's own buffer, so pattern holds the real
    // directory name only after this call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // Removed when the test program ends; the files are worthless anyway.
    static std::string removeAtExit;
    // atexit takes a plain function pointer, so the lambda cannot capture dir_ and needs a static
    // copy. That static is constructed before the handler is registered and is therefore still
    // alive when the handler runs.
    removeAtExit = dir_;
    std::atexit([] { std::filesystem::remove_all(removeAtExit); });

    const std::string& d = dir_;
    auto run = [&](std::vector<std::string> args) { OpenSsl(args, d); };
    {
        std::FILE* f = std::fopen(Path("leaf.ext").c_str(), "w");
        std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\n", f);
        std::fclose(f);
    }
    run({"ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", "ca.key"});
    run({"req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=halvorine test CA", "-days", "30", "-out", "ca.pem"});

    run({"genrsa", "-out", "rsa.pk8", "2048"});
    run({"rsa", "-in", "rsa.pk8", "-traditional", "-out", "rsa.key"});
    // Without -noout the parameters block precedes the key; the next command reads past it and
    // writes the key alone.
    run({"ecparam", "-genkey", "-name", "prime256v1", "-out", "ec-params.key"});
    run({"ec", "-in", "ec-params.key", "-out", "ec.key"});
    run({"pkcs8", "-topk8", "-nocrypt", "-in", "ec.key", "-out", "ec.pk8"});
    run({"genpkey", "-algorithm", "ed25519", "-out", "ed.key"});

    int serial = 1;
    // Serials run 1, 2, 3 for rsa, ec and ed, so no two leaves of this CA share one.
    for (const char* leaf : {"rsa", "ec", "ed"}) {
        std::string name = leaf;
        run({"req", "-new", "-key", name + ".key", "-subj", "/CN=localhost", "-out", name + ".csr"});
        run({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
             std::to_string(serial++), "-days", "30", "-extfile", "leaf.ext", "-out", name + ".pem"});
    }
    {
        std::FILE* f = std::fopen(Path("chain.pem").c_str(), "w");
        std::string chain = Text("rsa.pem") + Text("ca.pem");
        std::fputs(chain.c_str(), f);
        std::fclose(f);
    }

    // Single DES lives in the legacy provider; without it openssl would
    // write the key in the clear without a word.
    for (const LegacyCipherCase& c : LegacyCiphers()) {
        // The option supplies the hyphen of the file name too: -des3 writes rsa-des3.key.
        run({"rsa", "-in", "rsa.key", "-traditional", c.option, "-passout", std::string("pass:") + kTestPassphrase,
             "-provider", "legacy", "-provider", "default", "-out", std::string("rsa") + c.option + ".key"});
    }
    run({"ec", "-in", "ec.key", "-aes256", "-passout", std::string("pass:") + kTestPassphrase, "-out", "ec-aes256.key"});
}

}  // namespace halvorine::test
