// Crash tests: run a helper program, let it work for a while, kill it with SIGKILL and collect what it
// reported before it died.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace base::testing {

// Starts `argv` (argv[0] is the program's path) with the write end of a pipe as file descriptor 3 and
// the text "3" appended as its last argument. Waits (at most 10 seconds) for the child to write one
// byte on it, the sign that it is ready, lets it run for `run_for`, kills it with SIGKILL and waits for
// it. Returns every 64-bit value (native byte order) the child wrote after the ready byte.
Result<std::vector<int64_t>> RunAndKill(std::vector<std::string> argv, std::chrono::microseconds run_for);

}  // namespace base::testing
