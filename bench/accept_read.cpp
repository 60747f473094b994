// What the accept loop pays per accept to take the running tunnel from its
// slot, against copying a shared pointer it would hold itself: each
// iteration takes the reference a connection keeps and drops it, as the
// connection's end does.
//
//   cmake --build build --target accept_read && build/bench/accept_read
#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "tunnel/running_tunnel.h"

namespace halvorine {
namespace {

std::shared_ptr<const RunningTunnel> SomeTunnel() {
    return std::make_shared<const RunningTunnel>(RunningTunnel{
        std::make_shared<const Tunnel>(), ListenSide{PlainListen{}}, nullptr, std::chrono::seconds(60), {}, {}, {}, {}, {}});
}

void PlainCopy(benchmark::State& state) {
    const std::shared_ptr<const RunningTunnel> held = SomeTunnel();
    for (auto _ : state) {
        std::shared_ptr<const RunningTunnel> taken = held;
        benchmark::DoNotOptimize(taken);
    }
}
BENCHMARK(PlainCopy);

void SlotRead(benchmark::State& state) {
    const TunnelSlot slot(SomeTunnel());
    for (auto _ : state) {
        std::shared_ptr<const RunningTunnel> taken = slot.current();
        benchmark::DoNotOptimize(taken);
    }
}
BENCHMARK(SlotRead);

}  // namespace
}  // namespace halvorine

BENCHMARK_MAIN();
