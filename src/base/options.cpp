#include "base/options.h"

namespace halvorine {

Options options;

}  // namespace halvorine
