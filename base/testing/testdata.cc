/*
 * Finds the folder of real logs, reads files whole and manages temporary folders for tests.
 * Lookups report absence as an empty result rather than an exception where they take an error
 * code.
 */
#include "base/testing/testdata.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace base::testing {

std::optional<std::filesystem::path> RealLogsDir() {
  std::error_code ec;
  if (const char* env = std::getenv("LW_REAL_LOGS"); env && *env) {
    if (std::filesystem::is_directory(env, ec)) return std::filesystem::path(env);
    // A variable that is set but names no folder ends the search; the folder beside the source is
    // not tried.
    return std::nullopt;
  }
  const std::filesystem::path beside = std::filesystem::path(LW_SOURCE_DIR) / ".." / "shared" / "testdata" / "logs";
  if (std::filesystem::is_directory(beside, ec)) return beside.lexically_normal();
  return std::nullopt;
}

std::vector<std::filesystem::path> RealLogs() {
  std::vector<std::filesystem::path> logs;
  const auto dir = RealLogsDir();
  if (!dir) return logs;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty loop.
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".txt") logs.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting makes runs repeatable.
  std::sort(logs.begin(), logs.end());
  return logs;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  return std::move(buf).str();
}

ScratchDir::ScratchDir(std::string_view prefix) {
  // The counter separates folders within a process, the pid those of different processes.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("lw-" + std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::error_code ec;
  // Clears what an earlier process with the same pid may have left.
  std::filesystem::remove_all(path_, ec);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error code keeps a failed removal from throwing out of the destructor, which would end the
  // program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool InCI() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; CI=1 does not.
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace base::testing
