// The byte-stream connection the relay works on. Plain TCP and TLS
// connections both have this shape, and the relay is a template over it, so
// that no virtual call or type erasure sits on the path of every chunk.
//
// A connection lives on one event loop that a single thread runs, so every
// operation of one connection, both relay directions included, runs on that
// thread: a TLS stream is never touched from two threads at once. close() may
// be called while the other direction is suspended in an operation on the same
// stream; that operation then completes at once with an error.
//
// Errors come back as values, never as exceptions: the relay ends a direction
// on any error and has no use for the kind.
#pragma once

#include <concepts>
#include <cstddef>
#include <system_error>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>

namespace halvorine {

// A write that has to wait for room tells the direction it belongs to when it
// begins and ends waiting, so that the direction can watch its source
// meanwhile (a source is otherwise not read while its chunk is being
// written). Called only on the slow path, where a virtual call costs nothing.
class WriteWait {
public:
    // Before the write suspends.
    virtual void begin() = 0;
    virtual void end() = 0;

protected:
    ~WriteWait() = default;
};

// Ends a write's wait bracket however the write leaves.
class WriteWaitScope {
public:
    explicit WriteWaitScope(WriteWait* wait) : wait_(wait) {}
    WriteWaitScope(const WriteWaitScope&) = delete;
    WriteWaitScope& operator=(const WriteWaitScope&) = delete;
    ~WriteWaitScope() {
        if (begun_) wait_->end();
    }
    // Before a wait.
    void begin() {
        if (wait_ == nullptr) return;
        begun_ = true;
        wait_->begin();
    }

private:
    WriteWait* wait_;
    bool begun_ = false;
};

// Whether a read's error is the peer's end of its stream: eof, or a TLS peer
// that closed its connection without close_notify, as many clients do.
// (Defined beside the TLS stream, whose errors it reads.)
bool EndOfStream(const std::error_code& ec);

template <class S>
concept ByteStream = std::movable<S> && requires(S& s, asio::mutable_buffer in, asio::const_buffer out,
                                                 WriteWait* wait, bool emptied) {
    // Completes once readSome may find data, the end of the stream or an
    // error: a direction waits here holding no buffer. emptied: the last
    // readSome found nothing (would_block) and nothing else of the loop has
    // run since, so that the stream need not ask the socket again.
    { s.waitReadable(emptied) } -> std::same_as<asio::awaitable<std::tuple<std::error_code>>>;
    // Up to in.size() bytes of what has arrived, without waiting for more:
    // asio::error::would_block with 0 when nothing is there yet (the relay
    // then waits with waitReadable), an error (eof at the end) with 0.
    { s.readSome(in) } -> std::same_as<asio::awaitable<std::tuple<std::error_code, std::size_t>>>;
    // All of out, waiting as long as the peer needs, or the error that
    // stopped it; wait, when given, brackets every wait for room.
    { s.writeAll(out, wait) } -> std::same_as<asio::awaitable<std::tuple<std::error_code, std::size_t>>>;
    { s.close() } -> std::same_as<void>;
};

}  // namespace halvorine
