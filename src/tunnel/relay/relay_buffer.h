// The 32 KiB buffers of the relay directions. A direction holds one while it
// moves data and gives it back to its loop's thread when its source has
// nothing more for the moment, so an idle connection holds no buffer memory,
// and a busy loop cycles through a few buffers that stay warm in its cache.
#pragma once

#include <cstddef>
#include <memory>

namespace halvorine {

inline constexpr std::size_t kRelayBufferSize = 32 * std::size_t{1024};

class RelayBuffer {
public:
    // A buffer from this thread's spares, or a new one; empty when memory is
    // short.
    static RelayBuffer take();

    RelayBuffer(RelayBuffer&&) noexcept = default;
    RelayBuffer& operator=(RelayBuffer&&) noexcept = default;
    // Back to the spares of the thread it is released on (a loop's thread, the
    // one it was taken on).
    ~RelayBuffer();

    explicit operator bool() const { return bytes_ != nullptr; }
    std::byte* data() const { return bytes_.get(); }

private:
    explicit RelayBuffer(std::unique_ptr<std::byte[]> bytes) : bytes_(std::move(bytes)) {}
    std::unique_ptr<std::byte[]> bytes_;
};

}  // namespace halvorine
