#include "tunnel/net/lookup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <asio/post.hpp>
#include <netdb.h>
#include <sys/socket.h>

#include "base/text_case.h"
#include "tunnel/net/tcp_stream.h"

namespace halvorine {
namespace {

Error lookupError(const std::string& host, const std::string& reason, int code = 0) {
    return Error{"lookup " + host + ": " + reason, code};
}

Result<Addresses> resolveBlocking(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        if (rc == EAI_NONAME || rc == EAI_NODATA) return lookupError(host, "no such host");
        if (rc == EAI_SYSTEM) return lookupError(host, ErrnoText(errno), errno);
        return lookupError(host, LowerFirst(::gai_strerror(rc)));
    }
    Addresses out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        asio::ip::tcp::endpoint endpoint;
        if (ai->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        out.push_back(endpoint.address());
    }
    ::freeaddrinfo(list);
    if (out.empty()) return lookupError(host, "no such host");
    return out;
}

Error timeoutError(const std::string& host) { return lookupError(host, "i/o timeout", ETIMEDOUT); }

// A lookup's answer, handed from a pool thread to the loop of the lookup that
// waits for it. Shared with the handler that brings it, which may run after
// the lookup gave up.
struct Answer {
    explicit Answer(asio::io_context::executor_type loop) : wake(loop) {}

    // Either ends the wait.
    void settle(Result<Addresses> addresses) {
        result = std::move(addresses);
        wake.cancel();
    }
    void abandon() {
        abandoned = true;
        wake.cancel();
    }

    LoopTimer wake;  // never expires: cancelled to wake the waiter
    std::optional<Result<Addresses>> result;
    bool abandoned = false;
};

// Until the answer comes or the wait is abandoned; empty then.
asio::awaitable<std::optional<Result<Addresses>>> awaitAnswer(std::shared_ptr<Answer> answer) {
    while (!answer->result && !answer->abandoned) {
        answer->wake.expires_at(std::chrono::steady_clock::time_point::max());
        co_await answer->wake.async_wait(useTuple);
    }
    co_return std::move(answer->result);
}

// Where the pool's threads hand results to one loop. A loop being destroyed
// shuts its services down in the reverse order of their adding, and the loop's
// timers and scheduler drop the waiting frames and queued handlers in theirs.
// This one is added after them, by a lookup that already holds a timer, so it
// is shut down first and from then on takes nothing: no thread posts to a loop
// that is going away.
class LoopInbox : public asio::execution_context::service {
public:
    // Asio's id has an empty constructor, which cannot throw.
    static inline asio::execution_context::id id;  // NOLINT(cert-err58-cpp)

    explicit LoopInbox(asio::io_context& loop) : service(loop), loop_(loop) {}

    void deliver(const std::shared_ptr<Answer>& answer, Result<Addresses> result) {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        asio::post(loop_, [answer, result = std::move(result)]() mutable { answer->settle(std::move(result)); });
    }

private:
    void shutdown() override {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }

    asio::io_context& loop_;
    std::mutex mutex_;
    bool ended_ = false;
};

}  // namespace

// One lookup waiting for a call. It lives in the waiting coroutine's frame and
// is listed in its call only while that frame exists.
struct LookupPool::Waiter {
    LoopInbox& inbox;
    std::shared_ptr<Answer> answer;
    Deadline deadline;
};

struct LookupPool::Call {
    std::string host;
    std::vector<Waiter*> waiters;
};

// Takes a waiter off its call when the frame ends, whether the lookup finished,
// gave up, or its loop was destroyed with the frame still waiting.
class LookupPool::Registration {
public:
    Registration(LookupPool& pool, std::shared_ptr<Call> call, Waiter& waiter)
        : pool_(pool), call_(std::move(call)), waiter_(waiter) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
        std::lock_guard lock(pool_.mutex_);
        std::erase(call_->waiters, &waiter_);
    }

private:
    LookupPool& pool_;
    std::shared_ptr<Call> call_;
    Waiter& waiter_;
};

LookupPool::LookupPool(Resolve resolve, std::size_t threads) : resolve_(std::move(resolve)), limit_(threads) {}

LookupPool::~LookupPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

asio::awaitable<Result<Addresses>> LookupPool::lookup(asio::io_context::executor_type loop, const std::string& host,
                                                      Deadline deadline) {
    if (Passed(deadline)) co_return timeoutError(host);
    auto answer = std::make_shared<Answer>(loop);
    Waiter waiter{asio::use_service<LoopInbox>(loop.context()), answer, deadline};
    std::shared_ptr<Call> call;
    Err noThread;
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        auto known = calls_.find(host);
        if (known != calls_.end()) {
            call = known->second;
        } else {
            call = std::make_shared<Call>(Call{host, {}});
            noThread = queue(call);
            queued = true;
        }
        if (!noThread) call->waiters.push_back(&waiter);
    }
    if (noThread) co_return *noThread;
    if (queued) ready_.notify_one();
    Registration registered(*this, call, waiter);
    std::optional<std::optional<Result<Addresses>>> addresses =
        co_await WithinDeadline(awaitAnswer(answer), deadline, [&answer] { answer->abandon(); });
    if (!addresses || !*addresses) co_return timeoutError(host);
    co_return std::move(**addresses);
}

Err LookupPool::queue(const std::shared_ptr<Call>& call) {
    if (queue_.size() >= idle_ && threads_.size() < limit_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
            // With no thread at all the call would never run; with some, it
            // waits for one of them.
            if (threads_.empty()) return lookupError(call->host, ErrnoText(e.code().value()), e.code().value());
        }
    }
    calls_.emplace(call->host, call);
    queue_.push_back(call);
    return std::nullopt;
}

void LookupPool::forget(const std::shared_ptr<Call>& call) {
    auto known = calls_.find(call->host);
    if (known != calls_.end() && known->second == call) calls_.erase(known);
}

void LookupPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        std::shared_ptr<Call> call = std::move(queue_.front());
        queue_.pop_front();
        bool wanted = std::any_of(call->waiters.begin(), call->waiters.end(),
                                  [](const Waiter* waiter) { return !Passed(waiter->deadline); });
        if (!wanted) {
            forget(call);
            continue;
        }
        lock.unlock();
        Result<Addresses> result = resolve_(call->host);
        lock.lock();
        forget(call);
        // Under the lock a listed waiter's frame, and so its loop with the
        // inbox, still exists; the answer goes to the loop, which alone
        // touches it.
        for (const Waiter* waiter : call->waiters) waiter->inbox.deliver(waiter->answer, result);
    }
}

namespace {

LookupPool& processPool() {
    // Never destroyed: its threads may still block in getaddrinfo when the
    // process ends, and must not find the pool gone under them.
    static LookupPool* pool = new LookupPool(resolveBlocking, kLookupThreads);
    return *pool;
}

asio::awaitable<Result<Addresses>> numericAddress(asio::ip::address address) { co_return Addresses{address}; }

}  // namespace

// Not a coroutine itself: in one that returns the result of another, g++ 12
// finds a bogus free-nonheap-object fault in the frame.
asio::awaitable<Result<Addresses>> LookupHost(asio::io_context::executor_type loop, const std::string& host,
                                              Deadline deadline) {
    std::error_code notNumeric;
    asio::ip::address numeric = asio::ip::make_address(host, notNumeric);
    if (notNumeric) return processPool().lookup(loop, host, deadline);
    return numericAddress(numeric);
}

}  // namespace halvorine
