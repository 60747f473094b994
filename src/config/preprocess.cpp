#include "config/preprocess.h"

#include "process/not_built.h"

namespace halvorine {

Err checkJsonError(std::string_view, std::string_view, std::string_view, int) {
    NotBuiltYet("The line checker");
}
Result<std::string> PreprocessJson(std::string_view, const std::string&) {
    NotBuiltYet("The preprocessor");
}

}  // namespace halvorine
