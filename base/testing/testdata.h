// Where tests find the real combat logs that lie beside the project, and small file helpers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace base::testing {

// The folder of real combat logs (LW_REAL_LOGS in the environment, else ../shared/testdata/logs beside
// the source tree), or nullopt when it is not there. Tests that need it skip without it.
std::optional<std::filesystem::path> RealLogsDir();

// Every "*.txt" log in that folder, sorted by name; empty when there is none.
std::vector<std::filesystem::path> RealLogs();

// The whole file, or an empty string when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace base::testing
