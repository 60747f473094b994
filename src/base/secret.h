// Secrets (pass phrases, key texts, derived keys) are overwritten before
// their memory is given back, in a way the compiler may not leave out.
#pragma once

#include <cstddef>
#include <string>
#include <string.h>

namespace halvorine {

inline void WipeBytes(void* data, size_t size) { explicit_bzero(data, size); }

// Overwrites and empties secret.
inline void Wipe(std::string& secret) {
    WipeBytes(secret.data(), secret.size());
    secret.clear();
}

class WipeOnExit {
public:
    explicit WipeOnExit(std::string& secret) : secret_(secret) {}
    ~WipeOnExit() { Wipe(secret_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& secret_;
};

}  // namespace halvorine
