#include "system/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"
#include "base/files.h"

namespace halvorine {

namespace {

std::string tempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// Both texts cleaned; a path equal to the directory does not lie under it.
bool liesUnder(const std::string& path, const std::string& dir) {
    if (dir == ".") return path[0] != '/' && path != "." && path != ".." && !path.starts_with("../");
    std::string prefix = dir == "/" ? dir : dir + "/";
    return path.size() > prefix.size() && path.starts_with(prefix);
}

Result<uint32_t> randomNumber() {
    uint32_t n = 0;
    for (;;) {
        ssize_t got = getrandom(&n, sizeof n, 0);
        if (got == static_cast<ssize_t>(sizeof n)) return n;
        if (got < 0 && errno != EINTR) return SystemError("getrandom", "", errno);
    }
}

// A new name is drawn while the last one exists; the bound only keeps a
// directory flooded with our names from holding the launch forever.
constexpr int kCreateAttempts = 10000;

}  // namespace

TempFileResult CreateTempByData(std::string_view data, mode_t perm, uint32_t uid, uint32_t gid,
                                std::string_view prefix) {
    std::string dir = tempDir();
    if (dir.back() != '/') dir += '/';
    std::string path;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        Result<uint32_t> n = randomNumber();
        if (!n) return {"", n.error()};
        path = dir + std::string(prefix) + std::to_string(n.value());
        // O_EXCL never opens an existing name and O_NOFOLLOW refuses a planted
        // link, so the file is ours alone from the start.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt + 1 == kCreateAttempts)) {
            return {"", SystemError("open", path, errno)};
        }
    }

    // Mode and owner are set on the descriptor, never by path: in a directory
    // that others can write to, the name may no longer be our file by now.
    Err err;
    if (Err wrote = WriteAll(fd, data)) err = SystemError("write", path, wrote->code);
    else if (fchmod(fd, perm) != 0) err = SystemError("chmod", path, errno);
    else if (fchown(fd, uid, gid) != 0) err = SystemError("chown", path, errno);
    if (close(fd) != 0 && !err) err = SystemError("close", path, errno);
    return {path, err};
}

Err DeleteTempFiles(const std::string& path) {
    // Compared after cleaning, so that ".." cannot lead out of the temporary
    // directory; what is removed is the path that was compared.
    std::string cleaned = files::Clean(path);
    if (!liesUnder(cleaned, files::Clean(tempDir()))) return {};
    if (unlink(cleaned.c_str()) != 0) return SystemError("remove", cleaned, errno);
    return {};
}

}  // namespace halvorine
