// Errors are values: an operation that can fail returns an Err (absent on
// success) or a Result<T>. The text is what the operator sees after "Error: ";
// callers tell cases apart without comparing texts, by the errno when the
// failure came from the system (a missing file is ENOENT), otherwise by kind.
#pragma once

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/text_case.h"

namespace halvorine {

// The failures that a caller acts on and that have no errno of their own.
enum class ErrorKind {
    Other,
    WrongPassphrase,  // an encrypted key that its pass phrase does not open
    PinMismatch,      // a peer's certificate that matched no pin
};

struct Error {
    std::string text;
    int code = 0;  // errno of the failed system call, 0 when there is none
    ErrorKind kind = ErrorKind::Other;

    bool notExist() const { return code == ENOENT; }
    bool is(ErrorKind k) const { return kind == k; }
};

using Err = std::optional<Error>;

inline Error MakeError(std::string text) { return Error{std::move(text), 0}; }

// The system's text for an errno, starting in lower case as it reads after a
// colon: "no such file or directory".
inline std::string ErrnoText(int code) {
    char buffer[128];
    return LowerFirst(strerror_r(code, buffer, sizeof buffer));  // GNU form: thread-safe
}

// A failed system call on a path, worded as the operator expects:
// "open /etc/x.json: no such file or directory".
inline Error SystemError(const std::string& op, const std::string& path, int code) {
    std::string message = ErrnoText(code);
    std::string text = op;
    if (!path.empty()) text += " " + path;
    text += ": " + message;
    return Error{std::move(text), code};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }
    Err err() const { return ok() ? Err{} : Err{error()}; }

private:
    std::variant<T, Error> v_;
};

}  // namespace halvorine
