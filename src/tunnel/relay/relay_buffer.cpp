#include "tunnel/relay/relay_buffer.h"

#include <new>
#include <vector>

namespace halvorine {
namespace {

// Enough for the directions of one loop that move data at the same moment;
// a loop that had more busy at once frees the rest.
constexpr std::size_t kSparesPerThread = 64;

std::vector<std::unique_ptr<std::byte[]>>& spares() {
    // Reserved whole, so that giving a buffer back never allocates.
    thread_local std::vector<std::unique_ptr<std::byte[]>> list = [] {
        std::vector<std::unique_ptr<std::byte[]>> reserved;
        reserved.reserve(kSparesPerThread);
        return reserved;
    }();
    return list;
}

}  // namespace

RelayBuffer RelayBuffer::take() {
    auto& list = spares();
    if (list.empty()) return RelayBuffer(std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[kRelayBufferSize]));
    RelayBuffer buffer(std::move(list.back()));
    list.pop_back();
    return buffer;
}

RelayBuffer::~RelayBuffer() {
    if (!bytes_) return;
    auto& list = spares();
    if (list.size() < kSparesPerThread) list.push_back(std::move(bytes_));
}

}  // namespace halvorine
