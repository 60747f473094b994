#include "tunnel/relay_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace halvorine {
namespace {

// Few: spares hold descriptors that connections could use. Directions of one
// loop stream one after the other, so a loop seldom needs more than a pair;
// one that had more busy at once closes the rest.
constexpr std::size_t kSparesPerThread = 4;

struct Spare {
    int read;
    int write;
};

std::vector<Spare>& spares() {
    // Reserved whole, so that giving a pipe back never allocates.
    thread_local std::vector<Spare> list = [] {
        std::vector<Spare> reserved;
        reserved.reserve(kSparesPerThread);
        return reserved;
    }();
    return list;
}

}  // namespace

RelayPipe RelayPipe::take() {
    auto& list = spares();
    if (!list.empty()) {
        Spare spare = list.back();
        list.pop_back();
        return RelayPipe(spare.read, spare.write);
    }
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return RelayPipe();
    return RelayPipe(ends[0], ends[1]);
}

RelayPipe::~RelayPipe() {
    if (read_ < 0) return;
    auto& list = spares();
    if (held_ == 0 && list.size() < kSparesPerThread) {
        list.push_back({read_, write_});
        return;
    }
    ::close(read_);
    ::close(write_);
}

}  // namespace halvorine
