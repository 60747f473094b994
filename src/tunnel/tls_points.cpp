// Placeholders of the two TLS points until the TLS sides land.
#include "process/not_built.h"
#include "tunnel/backend_side.h"
#include "tunnel/listen_side.h"

namespace halvorine {

void validateConnectSettings(const Tunnel&) { NotBuiltYet("TLS towards the backend"); }

Result<ListenSide> tlsListenSide(const Tunnel&) { NotBuiltYet("TLS listening"); }

asio::awaitable<Result<BackendStream>> dialTlsBackend(const Tunnel&, Deadline) {
    NotBuiltYet("TLS towards the backend");
    co_return MakeError("");
}

}  // namespace halvorine
