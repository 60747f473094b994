// Host name resolution that never holds up the loop or another lookup.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/error.h"
#include "tunnel/net/deadline.h"

namespace halvorine {

using Addresses = std::vector<asio::ip::address>;

// The threads of the process's own lookup pool. getaddrinfo waits on the
// network, not on a core, so the size does not follow the machine: it is the
// number of names that can be stalled at once before a further name has to
// wait for one of them.
inline constexpr std::size_t kLookupThreads = 8;

// The addresses of host in the resolver's order; a numeric address is taken
// as it stands. The error text is "lookup <host>: <reason>"; a lookup still
// running at the deadline is given up. Names go through the process's pool.
asio::awaitable<Result<Addresses>> LookupHost(asio::io_context::executor_type loop, const std::string& host,
                                              Deadline deadline);

// Blocking lookups, which nothing can interrupt, run on at most a fixed number
// of threads, started as the lookups need them and kept. Concurrent lookups of
// one name share one call, so that a stalled name holds a single thread
// however many dials wait for it. A waiter gives up at its deadline; a call
// none of whose waiters is still there when its turn comes is never made, and
// the result of one that finishes after all its waiters left goes nowhere: it
// never touches a loop that may be gone.
class LookupPool {
public:
    using Resolve = std::function<Result<Addresses>(const std::string& host)>;

    LookupPool(Resolve resolve, std::size_t threads);
    LookupPool(const LookupPool&) = delete;
    LookupPool& operator=(const LookupPool&) = delete;
    // Joins the threads: only once no lookup waits and no call blocks. The
    // process's own pool is never destroyed.
    ~LookupPool();

    // The result of resolve for host, or "lookup <host>: i/o timeout" once the
    // deadline passed; runs on loop. The pool must outlive the lookup.
    asio::awaitable<Result<Addresses>> lookup(asio::io_context::executor_type loop, const std::string& host,
                                              Deadline deadline);

private:
    struct Waiter;
    struct Call;
    class Registration;

    // Lists a new call and starts a thread for it when every thread is busy
    // and the limit allows; an error only when there is no thread at all.
    Err queue(const std::shared_ptr<Call>& call);
    void work();
    void forget(const std::shared_ptr<Call>& call);

    Resolve resolve_;
    std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Call>> queue_;
    // Queued and running calls by name, for later lookups to join.
    std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace halvorine
