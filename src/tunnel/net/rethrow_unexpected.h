// Completion of every task the engine spawns. The tasks report their failures
// as values, so an exception reaching here is a bug: it is thrown on out of the
// loop and ends the process loudly instead of vanishing.
#pragma once

#include <exception>

namespace halvorine {

struct RethrowUnexpected {
    void operator()(std::exception_ptr error) const {
        if (error) std::rethrow_exception(error);
    }
    void operator()(std::exception_ptr error, bool) const { (*this)(error); }
};

}  // namespace halvorine
