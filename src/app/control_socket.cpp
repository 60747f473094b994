#include "app/control_socket.h"

#include <charconv>
#include <cstdlib>
#include <fcntl.h>

#include "app/control_settings.h"
#include "base/options.h"
#include "base/report.h"
#include "config/read_config.h"
#include "system/unix_socket.h"

namespace halvorine {

UniqueFd MakeControlSocket(const std::string& configFile) {
    Result<ControlPlace> place = ControlPlaceOf(currentConfig, configFile);
    if (!place) return {};  // only the default place can fail to be found
    Result<UniqueFd> socket = ListenUnix(place.value().path, place.value().isDefault);
    if (socket) return std::move(socket).value();
    if (!place.value().isDefault) {
        Abort(ExitStatus::HostFailure, options.Mono, "Failed to start control: %s.", {place.value().path},
              socket.err());
    }
    return {};
}

UniqueFd TakeControlSocket() {
    const char* variable = std::getenv(kControlFdVariable);
    if (variable == nullptr) return {};
    std::string text = variable;
    ::unsetenv(kControlFdVariable);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    int fd = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    Err err;
    if (ec != std::errc() || end != text.data() + text.size() || fd < 3) {
        err = MakeError(std::string(kControlFdVariable) + " \"" + text + "\" is not a descriptor number from 3");
    } else {
        err = CheckListeningUnix(fd);
    }
    if (!err) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            err = SystemError("fcntl", "", errno);
        }
    }
    if (err) {
        Warn(options.Mono, "Failed to take control socket.", {}, err);
        return {};
    }
    return UniqueFd(fd);
}

}  // namespace halvorine
