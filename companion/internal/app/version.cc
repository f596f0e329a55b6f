/*
 * Gives the version text fixed at compile time, "0.0.0" unless the build defines LW_BUILD_VERSION.
 */
#include "companion/internal/app/version.h"

#ifndef LW_BUILD_VERSION
#define LW_BUILD_VERSION "0.0.0"
#endif

namespace app {

std::string_view BuildVersion() { return LW_BUILD_VERSION; }

}  // namespace app
