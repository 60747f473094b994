/*
 * GetPassword ends the process through NotBuiltYet and returns no result.
 */
#include "process/password.h"

#include "process/not_built.h"

namespace halvorine {

PasswordResult GetPassword(std::string_view, int) { NotBuiltYet("The pass phrase prompt"); }

}  // namespace halvorine
