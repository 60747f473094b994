// The engine's event loops: one io_context per core, each run by one thread.
// A connection lives on one loop from accept to close, so its two relay
// directions never run at the same time and need no lock; accepted
// connections are handed to the loops in turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace halvorine {

class EventLoops {
public:
    explicit EventLoops(std::size_t count);
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;
    // Stops and joins the threads (only tests get here; the daemon ends by
    // leaving the process).
    ~EventLoops();

    // Starts one thread per loop; each runs its loop until the process ends.
    void start();
    // Stops the loops and joins their threads, leaving what they hold to be
    // destroyed with them; again, it does nothing.
    void stop();
    // Once stopped: destroys what the loops still hold (the frames of their
    // tasks, their sockets and timers) while the loops themselves stay, so
    // that what goes may still post to them.
    void abandon();

    std::size_t size() const { return loops_.size(); }
    asio::io_context& at(std::size_t i) { return loops_[i]->context; }
    // The number of the loop for the next accepted connection; safe from any
    // thread.
    std::size_t nextNumber() { return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

private:
    // An io_context whose handlers can be destroyed before it is.
    struct Context : asio::io_context {
        using asio::io_context::io_context;
        using asio::io_context::shutdown;
    };
    struct Loop {
        // Run by one thread only.
        Context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

// The cores this process may run on (its CPU affinity), at least 1.
std::size_t UsableCores();

}  // namespace halvorine
