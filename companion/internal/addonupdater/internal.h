// Helpers shared by the addon updater's sources and its tests.
#pragma once

#include <string>
#include <string_view>

#include "companion/internal/addonupdater/addonupdater.h"

namespace addonupdater::internal {

// A "/"-separated path cleaned lexically: repeated slashes made single, "." dropped, ".." taking away
// the element before it; ".." elements that have nothing left to take stay at the front of a relative
// path. The empty result is ".".
std::string cleanSlashPath(std::string_view path);

// The entry of one running program from the path it was started by.
Proc procOf(std::string_view path);

}  // namespace addonupdater::internal
