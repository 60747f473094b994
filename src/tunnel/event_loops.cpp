#include "tunnel/event_loops.h"

#include <sched.h>

namespace halvorine {

EventLoops::EventLoops(std::size_t count) {
    if (count == 0) count = 1;
    for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

EventLoops::~EventLoops() {
    for (auto& loop : loops_) loop->context.stop();
    for (auto& thread : threads_) thread.join();
}

void EventLoops::start() {
    for (auto& loop : loops_) threads_.emplace_back([&context = loop->context] { context.run(); });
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
