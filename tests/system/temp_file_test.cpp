#include "system/temp_file.h"

#include "config/read_config.h"
#include "config/record_json.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"
#include "support/run_binary.h"
#include "support/fork_child.h"

namespace halvorine {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;

constexpr uint32_t nobody = 65534;

// The text that fn returns when run in a forked child.
template <class Fn>
std::string inChild(Fn fn) {
    return test::RunForked([&](int) { WriteStdout(fn()); }).out;
}

// Sets TMPDIR (or removes it) for one test and puts the old value back.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(std::optional<std::string> value) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        if (value) setenv("TMPDIR", value->c_str(), 1);
        else unsetenv("TMPDIR");
    }
    ~ScopedTmpdir() {
        if (old_) setenv("TMPDIR", old_->c_str(), 1);
        else unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

bool isRoot() { return geteuid() == 0; }

struct stat statOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(CreateTempByData, WritesPrivateFileOwnedByTheGivenIdsWhateverTheUmask) {
    TempDir dir;
    ScopedTmpdir tmpdir(dir.path());
    uint32_t uid = isRoot() ? nobody : getuid();
    uint32_t gid = isRoot() ? nobody : getgid();
    std::string data = "{\n \"user\": \"nobody\"\n}\xff\x00tail";
    data.push_back('\0');

    mode_t oldMask = umask(0777);
    TempFileResult file = CreateTempByData(data, 0600, uid, gid, "halvorine-");
    umask(oldMask);

    ASSERT_FALSE(file.err) << file.err->text;
    EXPECT_EQ(fs::path(file.path).parent_path().string(), dir.path());
    EXPECT_TRUE(std::regex_match(fs::path(file.path).filename().string(), std::regex("halvorine-[0-9]{1,10}")))
        << file.path;
    struct stat st = statOf(file.path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(ReadFile(file.path), data);
}

TEST(CreateTempByData, AppliesTheRequestedMode) {
    TempDir dir;
    ScopedTmpdir tmpdir(dir.path());
    TempFileResult file = CreateTempByData("x", 0640, getuid(), getgid(), "halvorine-");
    ASSERT_FALSE(file.err) << file.err->text;
    EXPECT_EQ(statOf(file.path).st_mode & 07777, 0640u);
}

TEST(CreateTempByData, NamesAreFreshEachTime) {
    TempDir dir;
    ScopedTmpdir tmpdir(dir.path());
    std::set<std::string> paths;
    for (int i = 0; i < 20; ++i) {
        TempFileResult file = CreateTempByData(std::to_string(i), 0600, getuid(), getgid(), "halvorine-");
        ASSERT_FALSE(file.err) << file.err->text;
        EXPECT_EQ(ReadFile(file.path), std::to_string(i));
        paths.insert(file.path);
    }
    EXPECT_EQ(paths.size(), 20u);
}

TEST(CreateTempByData, JoinsTheDirectoryWithOneSlash) {
    TempDir dir;
    ScopedTmpdir tmpdir(dir.path() + "/");
    TempFileResult file = CreateTempByData("x", 0600, getuid(), getgid(), "halvorine-");
    ASSERT_FALSE(file.err) << file.err->text;
    EXPECT_TRUE(file.path.starts_with(dir.path() + "/halvorine-")) << file.path;
    EXPECT_EQ(file.path.find("//"), std::string::npos) << file.path;
}

TEST(CreateTempByData, UsesTmpWhenTmpdirIsUnsetOrEmpty) {
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedTmpdir tmpdir(value);
        TempFileResult file = CreateTempByData("x", 0600, getuid(), getgid(), "halvorine-");
        ASSERT_FALSE(file.err) << file.err->text;
        EXPECT_TRUE(std::regex_match(file.path, std::regex("/tmp/halvorine-[0-9]{1,10}"))) << file.path;
        unlink(file.path.c_str());
    }
}

TEST(CreateTempByData, KeepsARelativeDirectoryRelative) {
    TempDir dir;
    fs::create_directory(dir.path() + "/rel");
    ScopedCwd cwd(dir.path());
    ScopedTmpdir tmpdir("rel");
    TempFileResult file = CreateTempByData("x", 0600, getuid(), getgid(), "halvorine-");
    ASSERT_FALSE(file.err) << file.err->text;
    EXPECT_TRUE(file.path.starts_with("rel/halvorine-")) << file.path;
    EXPECT_EQ(ReadFile(file.path), "x");
}

TEST(CreateTempByData, MissingDirectoryGivesNoPath) {
    TempDir dir;
    ScopedTmpdir tmpdir(dir.path() + "/missing");
    TempFileResult file = CreateTempByData("x", 0600, getuid(), getgid(), "halvorine-");
    EXPECT_EQ(file.path, "");
    ASSERT_TRUE(file.err);
    EXPECT_EQ(file.err->code, ENOENT);
    EXPECT_TRUE(std::regex_match(file.err->text,
                                 std::regex("open " + dir.path() + "/missing/halvorine-[0-9]+: no such file or directory")))
        << file.err->text;
}

// An ordinary user cannot give the file to someone else: the path comes back
// with the error so that the caller can remove the file.
TEST(CreateTempByData, RefusedOwnerChangeReturnsThePath) {
    if (!isRoot()) GTEST_SKIP() << "needs root to become nobody";
    TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
    ScopedTmpdir tmpdir(dir.path());
    std::string out = inChild([] {
        if (setgid(nobody) != 0 || setuid(nobody) != 0) return std::string("cannot become nobody");
        TempFileResult file = CreateTempByData("x", 0600, 0, 0, "halvorine-");
        return file.path + "\n" + (file.err ? file.err->text : "no error");
    });
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex("(.+)\nchown (.+): operation not permitted"))) << out;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_TRUE(fs::exists(m[1].str()));
}

TEST(CreateTempByData, FailedWriteReturnsThePathAndTheWriteError) {
    TempDir dir;
    ScopedTmpdir tmpdir(dir.path());
    std::string out = inChild([] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        TempFileResult file = CreateTempByData(std::string(100, 'x'), 0600, getuid(), getgid(), "halvorine-");
        return file.path + "\n" + (file.err ? file.err->text : "no error");
    });
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex("(.+)\nwrite (.+): file too large"))) << out;
    EXPECT_EQ(m[1], m[2]);
}

// The file to remove, the TMPDIR in force, and whether it must go.
struct DeleteCase {
    const char* name;
    std::string tmpdir;
    std::string path;
    bool removed;
};

TEST(DeleteTempFiles, RemovesOnlyWhatLiesInTheTemporaryDirectory) {
    TempDir base;
    std::string tmp = base.path() + "/tmp";
    std::string other = base.path() + "/tmpfoo";
    fs::create_directories(tmp + "/sub");
    fs::create_directories(other);
    const DeleteCase cases[] = {
        {"inside", tmp, tmp + "/halvorine-1", true},
        {"trailing slash on the directory", tmp + "/", tmp + "/halvorine-1", true},
        {"doubled slashes", tmp, base.path() + "//tmp//halvorine-1", true},
        {"dot elements that stay inside", tmp, tmp + "/sub/../halvorine-1", true},
        {"a subdirectory", tmp, tmp + "/sub/halvorine-1", true},
        {"another directory", tmp, base.path() + "/halvorine-1", false},
        {"a directory sharing the name's beginning", tmp, other + "/halvorine-1", false},
        {"dot-dot leading out", tmp, tmp + "/../tmpfoo/halvorine-1", false},
        {"dot-dot leading out behind a trailing slash", tmp + "/", tmp + "/../halvorine-1", false},
        {"relative path with an absolute directory", tmp, "halvorine-1", false},
    };
    ScopedCwd cwd(base.path());
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string real = fs::weakly_canonical(fs::absolute(c.path)).string();
        { std::ofstream(real) << "x"; }
        ScopedTmpdir tmpdir(c.tmpdir);
        Err err = DeleteTempFiles(c.path);
        EXPECT_FALSE(err) << err->text;
        EXPECT_EQ(!fs::exists(real), c.removed) << real;
        fs::remove(real);
    }
}

TEST(DeleteTempFiles, RelativeDirectoryMatchesRelativePaths) {
    TempDir base;
    fs::create_directories(base.path() + "/rel");
    ScopedCwd cwd(base.path());
    for (std::string tmpdir : {"rel", "./rel/", "rel//"}) {
        SCOPED_TRACE(tmpdir);
        ScopedTmpdir scoped(tmpdir);
        { std::ofstream("rel/halvorine-7") << "x"; }
        { std::ofstream("halvorine-8") << "x"; }
        EXPECT_FALSE(DeleteTempFiles("rel/../halvorine-8"));
        EXPECT_TRUE(fs::exists("halvorine-8"));
        EXPECT_FALSE(DeleteTempFiles(base.path() + "/rel/halvorine-7"));
        EXPECT_TRUE(fs::exists("rel/halvorine-7"));
        EXPECT_FALSE(DeleteTempFiles("./rel/halvorine-7"));
        EXPECT_FALSE(fs::exists("rel/halvorine-7"));
    }
}

TEST(DeleteTempFiles, TheDirectoryItselfIsNotRemoved) {
    TempDir base;
    ScopedTmpdir tmpdir(base.path());
    EXPECT_FALSE(DeleteTempFiles(base.path() + "/"));
    EXPECT_FALSE(DeleteTempFiles(base.path() + "/sub/.."));
    EXPECT_TRUE(fs::is_directory(base.path()));
}

TEST(DeleteTempFiles, ReportsAFailedRemovalInside) {
    TempDir base;
    ScopedTmpdir tmpdir(base.path());
    Err err = DeleteTempFiles(base.path() + "/halvorine-404");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, ENOENT);
    EXPECT_EQ(err->text, "remove " + base.path() + "/halvorine-404: no such file or directory");
}

TEST(DeleteTempFiles, UsesTmpWhenTmpdirIsUnset) {
    ScopedTmpdir tmpdir(std::nullopt);
    char name[] = "/tmp/halvorine-test-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_FALSE(DeleteTempFiles(name));
    EXPECT_FALSE(fs::exists(name));
}

// Texts that a naive line-based reading could take apart: markup
// characters, quotes and backslashes, comment and include markers and a
// continuation marker at the ends, white space the preprocessor trims, and
// non-ASCII text.
const char* const awkwardTexts[] = {
    "<&>\"'\\ \u00e9\u2713 pass",
    "# not a comment",
    "// not a comment either",
    "%/etc/passwd",
    "ends like a continuation \\",
    " \t\u00a0padded\u2028\u00a0 ",
    "\x01\x1f\x7f control",
    "",
};

Config awkwardRecord() {
    std::string certPem =
        "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ2Vy\ndGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    std::string keyPem =
        "-----BEGIN RSA PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\r\n\r\n"
        "a2V5IGJ5dGVz\r\n-----END RSA PRIVATE KEY-----\r\n";
    Config record;
    record.User = "n\u00f6body";
    record.Group = "group <&>";
    record.Tunnels.emplace();
    for (const char* text : awkwardTexts) {
        Tunnel t;
        t.Listen.Addr = "::1";
        t.Listen.Port = 443;
        t.Listen.Certs = std::vector<CertKeyPair>{{"/a/cert.pem", "/a/key.pem", certPem, keyPem, text}};
        t.Listen.ClientAuth = "required";
        t.Listen.CACerts = std::vector<std::string>{};
        t.Listen.CADatas = std::vector<CertItem>{{"/a/ca.pem", certPem + text}};
        t.Listen.Custom = text;
        t.Connect.Addr = "10.0.0.1";
        t.Connect.Port = 8443;
        t.Connect.Timeout = -1;
        t.Connect.ConnectTLS = true;
        t.Connect.ServerName = text;
        t.Connect.ServerVerify = "cert";
        t.Connect.Custom = std::string(text) + " \\";
        record.Tunnels->push_back(std::move(t));
    }
    return record;
}

// The launcher writes the record, the daemon reads it back through the
// ordinary configuration reader: nothing may change on the way.
TEST(HandOffFile, RecordReadsBackUnchangedThroughTheConfigurationReader) {
    TempDir dir;
    ScopedTmpdir tmpdir(dir.path());
    Config sent = awkwardRecord();
    TempFileResult file = CreateTempByData(EncodeConfig(sent, " "), 0600, getuid(), getgid(), "halvorine-");
    ASSERT_FALSE(file.err) << file.err->text;

    Config received;
    Err err = ReadConfigFile(received, file.path);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(EncodeConfig(received, "    "), EncodeConfig(sent, "    "));
    ASSERT_TRUE(received.Tunnels);
    ASSERT_EQ(received.Tunnels->size(), std::size(awkwardTexts));
    for (size_t i = 0; i < std::size(awkwardTexts); ++i) {
        const Tunnel& t = (*received.Tunnels)[i];
        ASSERT_TRUE(t.Listen.Certs);
        EXPECT_EQ((*t.Listen.Certs)[0].Passphrase, awkwardTexts[i]);
        EXPECT_EQ((*t.Listen.Certs)[0].KeyPem, (*(*sent.Tunnels)[i].Listen.Certs)[0].KeyPem);
        EXPECT_EQ(t.Connect.ServerName, awkwardTexts[i]);
        EXPECT_TRUE(t.Listen.CACerts && t.Listen.CACerts->empty());
        EXPECT_FALSE(t.Connect.Certs);
    }
    EXPECT_EQ(received.User, sent.User);
    EXPECT_EQ(received.Group, sent.Group);
}

}  // namespace
}  // namespace halvorine
