// A small printf-style formatter for the verbs the console texts use, applied
// to format texts chosen at run time. Argument texts are inserted as they are
// and never read as formats.
//
//   %s  a text            %d  a decimal integer   %v  either, in its plain form
//   %q  a quoted text     %c  one byte            %+v a text rendered by the caller
//   %%  a per-cent sign
#pragma once

#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace halvorine {

class FormatArg {
public:
    FormatArg(std::string_view text) : v_(text) {}
    FormatArg(const std::string& text) : v_(std::string_view(text)) {}
    FormatArg(const char* text) : v_(std::string_view(text)) {}
    FormatArg(char byte) : v_(static_cast<int64_t>(static_cast<unsigned char>(byte))) {}
    FormatArg(int number) : v_(static_cast<int64_t>(number)) {}
    FormatArg(long number) : v_(static_cast<int64_t>(number)) {}
    FormatArg(long long number) : v_(static_cast<int64_t>(number)) {}
    FormatArg(unsigned number) : v_(static_cast<int64_t>(number)) {}
    FormatArg(unsigned long number) : v_(static_cast<int64_t>(number)) {}

    bool isText() const { return v_.index() == 0; }
    std::string_view text() const { return std::get<0>(v_); }
    int64_t number() const { return std::get<1>(v_); }

private:
    std::variant<std::string_view, int64_t> v_;
};

using FormatArgs = std::initializer_list<FormatArg>;

// Fills format from args in order. A verb without an argument shows as
// "%!v(MISSING)", an argument of the wrong kind as "%!d(text)", spare
// arguments as "%!(EXTRA ...)", so a faulty format never loses information.
std::string Format(std::string_view format, std::span<const FormatArg> args);
inline std::string Format(std::string_view format, FormatArgs args = {}) {
    return Format(format, std::span<const FormatArg>(args.begin(), args.size()));
}

// text, or when it is longer than limit bytes, as much of it as fits in
// whole UTF-8 characters followed by the marker "...[N bytes cut]": limit
// bytes in all (limit is at least the marker's 24 bytes).
std::string CutText(std::string_view text, std::size_t limit);

// The text in double quotes with backslash escapes for quotes, backslashes and
// unprintable bytes, as %q writes it.
std::string Quote(std::string_view text);

}  // namespace halvorine
