// Where tests find the real combat logs that lie beside the project, and small file helpers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

// The folder of real combat logs (LW_REAL_LOGS in the environment, else ../shared/testdata/logs beside
// the source tree), or nullopt when it is not there. Tests that need it skip without it, except in CI.
std::optional<std::filesystem::path> RealLogsDir();

// Every "*.txt" log in that folder, sorted by name; empty when there is none.
std::vector<std::filesystem::path> RealLogs();

// The whole file, or an empty string when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// A fresh empty folder under the system's temporary folder, removed with everything in it when the
// value goes away: <tmp>/lw-<prefix>-<pid>-<n>.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Whether the tests run in CI (CI=true in the environment). There a resource a test needs (the real
// logs, the independent Parquet reader) is part of the install, so its absence is a failure, not a skip.
bool InCI();

}  // namespace base::testing

// In a test body: skips the test with the reason, or fails it in CI. Needs gtest where it is used.
#define LW_SKIP_UNLESS_CI(reason)                                                  \
  do {                                                                             \
    if (::base::testing::InCI()) {                                                 \
      GTEST_FAIL() << (reason) << " (required when CI=true)";                      \
    }                                                                              \
    GTEST_SKIP() << (reason);                                                      \
  } while (0)
