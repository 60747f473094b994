// Finding host tools that some end-to-end tests drive (groff, openssl, curl,
// systemd-analyze ...), so that a test can skip on a host that lacks one.
#pragma once

#include <string>

namespace halvorine::test {

// The path of the first executable file named `name` in the directories of
// PATH, or the empty text when there is none.
std::string FindProgram(const std::string& name);

}  // namespace halvorine::test
