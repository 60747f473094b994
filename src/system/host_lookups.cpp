/*
 * Answers questions about the host by searching PATH, running helper commands and reading the user
 * and group databases. ExecPath, HomeDir and GetUserIds gather the real inputs and pass them to
 * ResolveExecPath, ResolveHomeDir and ResolveUserIds, which make the decisions. LookPath serves
 * both the program's own path and RunCommand, through which HomeDir reaches getent and the shell.
 * Results are not cached, and failures travel back as values.
 */
#include "system/host_lookups.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/text_case.h"
#include "system/child_process.h"

extern char** environ;

namespace halvorine {

namespace {

// The code matters to callers: RunCommand reads ENOENT as a sign that the command is missing,
// while 0 stands for a refusal without an errno.
Error execError(std::string_view name, std::string_view why, int code) {
    return Error{"exec: " + Quote(name) + ": " + std::string(why), code};
}

// Returns a view into text, so the string behind it must outlive the result. Blanks inside stay: "
// a b\n" gives "a b".
std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view blanks = "\n\r\t ";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// How a child process ended, worded as "exit status 2" or "signal: killed".
Err waitError(int status) {
    if (WIFSIGNALED(status)) {
        // sigdescr_np, unlike strsignal, is safe from any thread.
        const char* name = sigdescr_np(WTERMSIG(status));
        // A signal without a description falls back to its number: 40 gives "signal: signal 40".
        std::string text = "signal: " + LowerFirst(name ? name : "signal " + std::to_string(WTERMSIG(status)));
        if (WCOREDUMP(status)) text += " (core dumped)";
        return MakeError(text);
    }
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return MakeError("exit status " + std::to_string(WEXITSTATUS(status)));
}

// Reads the descriptor to its end.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // Only EINTR is retried; the end of input and any other failure both return the bytes
            // collected so far.
            return out;
        }
    }
}

}  // namespace

Err ProbeExecutable(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
    // Directories carry execute bits too, meaning search permission, so they must be refused
    // before the access check.
    if (S_ISDIR(st.st_mode)) return Error{ErrnoText(EISDIR), EISDIR};
    // AT_EACCESS checks the effective ids, which are the ones that count when a file is executed;
    // the default would check the real ids.
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
        // With ENOSYS a mode of 0755 passes and 0644 fails; with EACCES both fail.
        int code = errno;
        // Where the check itself is unavailable, the mode bits decide.
        if ((code != ENOSYS && code != EPERM) || (st.st_mode & 0111) == 0) return Error{ErrnoText(code), code};
    }
    return std::nullopt;
}

Result<std::string> LookPath(std::string_view name, std::string_view pathList, const ExecutableProbe& probe) {
    if (name.find('/') != std::string_view::npos) {
        if (Err err = probe(std::string(name))) return execError(name, err->text, err->code);
        return std::string(name);
    }
    // An empty PATH lists no directory at all, not the current one.
    std::vector<std::string_view> dirs;
    // "/bin::/usr" gives "/bin", "" and "/usr", and a trailing colon adds one last empty entry.
    // For the last entry colon is npos, and substr cuts the oversized length to what is left.
    for (size_t start = 0; !pathList.empty();) {
        size_t colon = pathList.find(':', start);
        dirs.push_back(pathList.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    for (std::string_view dir : dirs) {
        std::string candidate = files::Join(dir.empty() ? "." : dir, name);
        // The probe returns an error or nothing, so a true result means that this candidate is
        // unusable.
        if (probe(candidate)) continue;
        // A relative match ends the search, even if a later directory holds the name as well. Code
        // 0 keeps RunCommand from reporting it as not found.
        if (!candidate.starts_with('/')) {
            return execError(name, "cannot run executable found relative to current directory", 0);
        }
        return candidate;
    }
    // The reasons the probes gave are dropped: a file found without execute permission also ends
    // up here as ENOENT.
    return execError(name, "executable file not found in $PATH", ENOENT);
}

Result<std::string> ResolveExecPath(std::string_view argv0, std::string_view pathList,
                                    const Result<std::string>& cwd, const ExecutableProbe& probe) {
    Result<std::string> found = LookPath(argv0, pathList, probe);
    if (!found) return found;
    if (found.value().starts_with('/')) return files::Clean(found.value());
    // Only an argv0 with a slash can still be relative here, since LookPath refuses relative
    // matches from the list. "bin/tool" under "/srv" becomes "/srv/bin/tool".
    if (!cwd) return cwd.error();
    return files::Join(cwd.value(), found.value());
}

namespace {

Result<std::string> workingDirectory() {
    std::string buf(PATH_MAX, '\0');
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return SystemError("getwd", "", errno);
        buf.resize(buf.size() * 2);
    }
    // Building from c_str() stops at the terminating NUL and so drops the unused rest of the
    // buffer.
    return std::string(buf.c_str());
}

// The view points into the environment and holds only until PATH is changed. An unset PATH counts
// as empty, so a bare name is then not found.
std::string_view pathVariable() {
    const char* path = std::getenv("PATH");
    return path ? path : "";
}

}  // namespace

Result<std::string> ExecPath(std::string_view argv0) {
    // The working directory is read even when it turns out not to be needed; its failure travels
    // inside the Result and counts only for a relative path.
    return ResolveExecPath(argv0, pathVariable(), workingDirectory(), ProbeExecutable);
}

Result<std::string> ExecDir(std::string_view argv0) {
    Result<std::string> path = ExecPath(argv0);
    if (!path) return path;
    return files::Dir(path.value());
}

CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args) {
    CommandResult result;
    Result<std::string> path = LookPath(name, pathVariable(), ProbeExecutable);
    if (!path) {
        // For a bare name, ENOENT can only mean that no PATH entry holds it.
        result.notFound = path.error().code == ENOENT && name.find('/') == std::string::npos;
        result.err = path.error();
        return result;
    }
    int pipeFds[2];
    // Close-on-exec keeps the original pipe descriptors out of the command, and out of children
    // that other threads start meanwhile.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.err = SystemError("pipe", "", errno);
        return result;
    }
    std::vector<std::string> argvStore{name};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    // Pointers are taken only once argvStore is complete, since growing it could move the strings.
    // The command sees name as its argument 0, not the resolved path.
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnActions actions;
    // The pipe goes to 1 first: with a standard descriptor closed, the pipe
    // may itself be 0 or 2.
    actions.dup(pipeFds[1], 1);
    actions.open(0, "/dev/null", O_RDONLY);
    actions.open(2, "/dev/null", O_WRONLY);
    // The child starts with no signal blocked, whatever this thread blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    int spawnErr = posix_spawn(&pid, path.value().c_str(), actions.get(), &attr, argv.data(), environ);
    // The write end must be closed here before reading: readAll meets the end of the pipe only
    // when no process holds that end open.
    posix_spawnattr_destroy(&attr);
    ::close(pipeFds[1]);
    // posix_spawn returns its error number and does not report through errno.
    if (spawnErr != 0) {
        ::close(pipeFds[0]);
        result.err = SystemError("fork/exec", path.value(), spawnErr);
        return result;
    }
    // Read to the end before waiting: a child with more output than the pipe holds would block on
    // writing, and the wait would never finish.
    result.out = readAll(pipeFds[0]);
    ::close(pipeFds[0]);
    int status = 0;
    if (int waitErr = WaitForChild(pid, &status); waitErr != 0) {
        result.err = SystemError("wait", "", waitErr);
        return result;
    }
    // The output stays in the result even when the command failed, so callers have to look at err
    // first.
    result.err = waitError(status);
    return result;
}

Result<std::string> ResolveHomeDir(const char* home, uint32_t uid, const CommandRunner& run) {
    if (home && *home) return std::string(home);
    CommandResult entry = run("getent", {"passwd", std::to_string(uid)});
    if (!entry.notFound) {
        // A getent that ran and failed ends the lookup with its error. The shell is tried only
        // when getent is missing, prints nothing but blanks or gives too few fields.
        if (entry.err) return *entry.err;
        std::string_view text = trimBlanks(entry.out);
        if (!text.empty()) {
            // name:password:uid:gid:gecos:home:shell; the shell keeps any
            // further colons.
            std::vector<std::string_view> fields;
            // At most six cuts are made: "u:x:1000:1000::/home/u:/bin/sh" leaves "/bin/sh" as the
            // seventh field and "/home/u" at index 5.
            while (fields.size() < 6) {
                size_t colon = text.find(':');
                if (colon == std::string_view::npos) break;
                fields.push_back(text.substr(0, colon));
                text.remove_prefix(colon + 1);
            }
            fields.push_back(text);
            if (fields.size() > 5) return std::string(fields[5]);
        }
    }
    // The && keeps pwd from naming the present directory when cd fails.
    CommandResult shell = run("sh", {"-c", "cd && pwd"});
    if (shell.err) return *shell.err;
    std::string_view text = trimBlanks(shell.out);
    if (text.empty()) return MakeError("Blank output when reading home directory.");
    return std::string(text);
}

Result<std::string> HomeDir() { return ResolveHomeDir(std::getenv("HOME"), ::getuid(), RunCommand); }

Result<uint32_t> ParseId(std::string_view text) {
    auto failure = [&](const char* why) {
        return MakeError("strconv.ParseUint: parsing " + Quote(text) + ": " + why);
    };
    if (text.empty()) return failure("invalid syntax");
    uint64_t value = 0;
    bool tooLarge = false;
    // "4294967295" is the largest id accepted, and "4294967296" is out of range. "99999999999x" is
    // reported as invalid syntax, because the scan goes on after the overflow. Signs and blanks
    // are refused as well.
    for (char c : text) {
        if (c < '0' || c > '9') return failure("invalid syntax");
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) {
            tooLarge = true;
            value = UINT32_MAX;  // keeps the product bounded; the digits are still checked
        }
    }
    if (tooLarge) return failure("value out of range");
    return static_cast<uint32_t>(value);
}

UserIds ResolveUserIds(const std::string& user, const std::string& group, const UserLookup& lookupUser,
                       const GroupLookup& lookupGroup) {
    Result<PasswdIds> entry = lookupUser(user);
    if (!entry) return {0, 0, entry.error()};
    Result<uint32_t> uid = ParseId(entry.value().uid);
    if (!uid) return {0, 0, uid.error()};
    // Checked only further down: when a group is given, its id replaces this one, so an unusable
    // primary group does no harm.
    Result<uint32_t> gid = ParseId(entry.value().gid);
    if (!group.empty()) {
        Result<std::string> groupId = lookupGroup(group);
        if (!groupId) return {uid.value(), 0, groupId.error()};
        gid = ParseId(groupId.value());
    }
    if (!gid) return {uid.value(), 0, gid.error()};
    return {uid.value(), gid.value(), std::nullopt};
}

namespace {

// Calls lookup (one of the getpw*_r and getgr*_r) with a buffer that grows
// until the entry fits.
template <class Key, class Entry, class Lookup>
int lookupEntry(Lookup lookup, int sizeHint, Key key, Entry& entry, Entry*& found, std::vector<char>& buf) {
    long hint = ::sysconf(sizeHint);
    // sysconf gives -1 when it has no limit to name, and its value is only a hint, hence the
    // fallback and the growth below.
    buf.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        int rc = lookup(key, &entry, buf.data(), buf.size(), &found);
        // Growth stops at 16 MiB: from 1024 bytes that is 14 doublings, after which ERANGE goes
        // back to the caller.
        if (rc != ERANGE || buf.size() >= (size_t{1} << 24)) return rc;
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

Result<PasswdIds> LookupUser(const std::string& name) {
    // A name with a NUL byte names no entry; passed on, it would name a shorter one.
    if (name.find('\0') != std::string::npos) return MakeError("user: unknown user " + name);
    passwd entry{};
    passwd* found = nullptr;
    // The strings of the entry lie in buf, so it must live as long as found is read.
    std::vector<char> buf;
    int rc = lookupEntry(::getpwnam_r, _SC_GETPW_R_SIZE_MAX, name.c_str(), entry, found, buf);
    // Some systems report a missing entry as ENOENT or ESRCH instead of success with a null
    // result; both go on to the unknown-user error below.
    if (rc != 0 && rc != ENOENT && rc != ESRCH) {
        return Error{"user: lookup username " + name + ": " + ErrnoText(rc), rc};
    }
    if (!found) return MakeError("user: unknown user " + name);
    // The ids go out as text, the form UserLookup promises, and ResolveUserIds turns them back
    // with ParseId.
    return PasswdIds{std::to_string(found->pw_uid), std::to_string(found->pw_gid)};
}

Result<std::string> LookupGroup(const std::string& name) {
    if (name.find('\0') != std::string::npos) return MakeError("group: unknown group " + name);
    group entry{};
    group* found = nullptr;
    std::vector<char> buf;
    int rc = lookupEntry(::getgrnam_r, _SC_GETGR_R_SIZE_MAX, name.c_str(), entry, found, buf);
    // The same codes as in LookupUser count as a missing entry.
    if (rc != 0 && rc != ENOENT && rc != ESRCH) {
        return Error{"user: lookup groupname " + name + ": " + ErrnoText(rc), rc};
    }
    if (!found) return MakeError("group: unknown group " + name);
    return std::to_string(found->gr_gid);
}

Result<std::string> UserName(uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf;
    int rc = lookupEntry(::getpwuid_r, _SC_GETPW_R_SIZE_MAX, static_cast<uid_t>(uid), entry, found, buf);
    // Unlike the lookups by name, this one treats every non-zero code as a system error, ENOENT
    // and ESRCH included.
    if (rc != 0) return SystemError("getpwuid_r", "", rc);
    if (!found) return MakeError("user: unknown userid " + std::to_string(uid));
    // Copied out, because pw_name points into buf, which ends with this call.
    return std::string(found->pw_name);
}

// Binds the decision to the system databases; a failure comes back in err, beside whatever user id
// was found.
UserIds GetUserIds(const std::string& user, const std::string& group) {
    return ResolveUserIds(user, group, LookupUser, LookupGroup);
}

}  // namespace halvorine
