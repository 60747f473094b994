#include "tunnel/net/event_loops.h"

#include <sched.h>

#include "tunnel/net/tcp_stream.h"

namespace halvorine {

EventLoops::EventLoops(std::size_t count) {
    if (count == 0) count = 1;
    for (std::size_t i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        // A loop opens its epoll and wake-up descriptors with its first
        // socket. Done here, at start, so that a loop first chosen while the
        // process is out of descriptors does not fail inside an accept.
        TcpSocket first(loops_.back()->context.get_executor());
    }
}

EventLoops::~EventLoops() { stop(); }

void EventLoops::stop() {
    for (const auto& loop : loops_) loop->context.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

void EventLoops::abandon() {
    for (const auto& loop : loops_) loop->context.shutdown();
}

void EventLoops::start() {
    for (const auto& loop : loops_) threads_.emplace_back([&context = loop->context] { context.run(); });
}

std::size_t UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

}  // namespace halvorine
