/*
 * Checks that WriteAtomicGroup replaces two files together, and what remains when one step fails.
 * A plain write first puts known contents in place; a fault hook then makes create, write or sync
 * fail for the second file, and the old contents must survive. The failing rename comes last
 * because it leaves the first file changed, so the original pair is gone after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/dir.h"
#include "base/file.h"

namespace base::file {
namespace {

namespace fs = std::filesystem;

class FileGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("file-group-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A failed ASSERT returns before the test body clears its hook, which holds references to the
    // body's locals, so it is cleared here as well.
    SetFaultHookForTesting(nullptr);
    fs::remove_all(dir_);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const auto entries = ReadDir(dir_);
    for (const auto& e : *entries) out.push_back(e.name);
    return out;
  }
  fs::path dir_;
};

TEST_F(FileGroupTest, WritesEveryFileOrNone) {
  const FileWrite files[] = {{dir_ / "a.bin", "body"}, {dir_ / "a.json", "meta"}};
  ASSERT_TRUE(WriteAtomicGroup(files, {.temp_pattern = ".g-*"}));
  EXPECT_EQ(*ReadFile(dir_ / "a.bin"), "body");
  EXPECT_EQ(*ReadFile(dir_ / "a.json"), "meta");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const FileWrite changed[] = {{dir_ / "a.bin", "body 2"}, {dir_ / "a.json", "meta 2"}};
  for (const char* step : {"create", "write", "sync"}) {
    SCOPED_TRACE(step);
    int seen = 0;
    SetFaultHookForTesting([&](std::string_view s, const fs::path&) -> std::optional<int> {
      // Calls for other steps stop at the && and are not counted: the first matching call makes
      // seen 1 and passes, the second makes it 2 and fails.
      if (s == step && ++seen == 2) return EIO;  // the second file's step
      return std::nullopt;
    });
    auto s = WriteAtomicGroup(changed, {.temp_pattern = ".g-*"});
    SetFaultHookForTesting(nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(*ReadFile(dir_ / "a.bin"), "body");
    EXPECT_EQ(*ReadFile(dir_ / "a.json"), "meta");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.bin", "a.json"}));
  }

  // A rename that fails leaves the files before it replaced and no temporary file.
  SetFaultHookForTesting([&](std::string_view s, const fs::path& p) -> std::optional<int> {
    // Renames follow the array's order, so a.bin is already replaced when a.json fails.
    if (s == "rename" && p.filename() == "a.json") return EIO;
    return std::nullopt;
  });
  ASSERT_FALSE(WriteAtomicGroup(changed, {.temp_pattern = ".g-*"}));
  SetFaultHookForTesting(nullptr);
  EXPECT_EQ(*ReadFile(dir_ / "a.bin"), "body 2");
  EXPECT_EQ(*ReadFile(dir_ / "a.json"), "meta");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.bin", "a.json"}));
}

}  // namespace
}  // namespace base::file
