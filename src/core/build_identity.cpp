// The identity of this build, alone in its file: a release is told apart
// by these three answers, and a test build links a file of its own instead.
#include "core/product_version.h"

namespace mirvel {

const char* current_product_version() { return "1.0.2"; }
int64_t current_build_number() { return 202611190001LL; }
int32_t current_api_version() { return 1; }

} // namespace mirvel
