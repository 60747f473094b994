#include "tunnel/reload.h"

#include "tunnel/supervisor.h"

namespace halvorine {

// Placeholder until generations are built: every reload is refused.
class PreparedReload {};

void PreparedDeleter::operator()(PreparedReload* prepared) const { delete prepared; }

asio::awaitable<std::variant<PreparedReloadPtr, ReloadRefused>> PrepareReload(RunningTunnels&, ReloadInput) {
    co_return ReloadRefused{ReloadRefusal::NeedsRestart, MakeError("reloading is not supported yet")};
}

std::vector<TunnelChangeItem> ChangesOf(const PreparedReload&) { return {}; }

asio::awaitable<uint64_t> CommitReload(RunningTunnels&, PreparedReloadPtr) { co_return 1; }

asio::awaitable<EngineStatus> StatusOf(RunningTunnels&) { co_return EngineStatus{}; }

}  // namespace halvorine
