/*
 * Both operations leave their arguments unnamed and end the process through NotBuiltYet, touching
 * no file.
 */
#include "process/temp_file.h"

#include "process/not_built.h"

namespace halvorine {

TempFileResult CreateTempByData(std::string_view, mode_t, uint32_t, uint32_t, std::string_view) {
    NotBuiltYet("The temporary file");
}
Err DeleteTempFiles(const std::string&) { NotBuiltYet("The temporary file"); }

}  // namespace halvorine
