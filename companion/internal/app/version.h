// The companion's version, set when the program is built.
#pragma once

#include <string_view>

namespace app {

std::string_view BuildVersion();

}  // namespace app
