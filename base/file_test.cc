/*
 * Exercises single-file writes, reads, removal and folder creation in a real scratch folder. Write
 * failures are mostly forced through the fault hook, while missing files and wrong kinds of path
 * draw genuine errors from the file system. Cleanup is judged by counting folder entries, so the
 * tests that count keep exactly one file there.
 */
#include "base/file.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/testing/testdata.h"

namespace base::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
  }
  void TearDown() override {
    SetFaultHookForTesting(nullptr);
  }
  // Dot files count too, so a leftover temporary raises the number; the {} is the end iterator.
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  base::testing::ScratchDir scratch_{"file"};
  fs::path dir_;
};

TEST_F(FileTest, WriteAtomicReplacesWithMode0600) {
  const fs::path target = dir_ / "config.json";
  ASSERT_TRUE(WriteAtomic(target, "one", {.temp_pattern = ".config-*.json"}));
  ASSERT_TRUE(WriteAtomic(target, "two", {.temp_pattern = ".config-*.json"}));
  EXPECT_EQ(ReadFile(target).value(), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileTest, EveryFailedStepLeavesTheOldFileAndNoTemporary) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(WriteAtomic(target, "old"));
  // "syncdir" is not in this list: it runs after the rename, when the target already holds the new
  // data and "old" could not be expected.
  for (const char* step : {"create", "write", "sync", "rename"}) {
    SetFaultHookForTesting([step](std::string_view s, const fs::path&) -> std::optional<int> {
      if (s == step) return ENOSPC;
      return std::nullopt;
    });
    auto s = WriteAtomic(target, "new");
    ASSERT_FALSE(s) << step;
    EXPECT_NE(s.error().message().find("No space left on device"), std::string::npos) << s.error().message();
    EXPECT_EQ(ReadFile(target).value(), "old") << step;
    EXPECT_EQ(entries(), 1u) << step;
  }
}

TEST_F(FileTest, MissingFilesAreRecognisable) {
  auto r = ReadFile(dir_ / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNotExist));
  EXPECT_EQ(r.error().message(), "open " + (dir_ / "nope").string() + ": No such file or directory");
  EXPECT_FALSE(WriteAtomic(dir_ / "missing" / "x", "y").has_value());
  EXPECT_TRUE(RemoveIfExists(dir_ / "nope"));
  // The folder exists but has no bytes to read; only the reason is matched, not the step that
  // reports it.
  auto d = ReadFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("Is a directory"), std::string::npos);
}

TEST_F(FileTest, MakeDirsCreatesParentsWithMode) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep, 0700));
  ASSERT_TRUE(MakeDirs(deep, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WriteAtomic(dir_ / "file", "x"));
  // A regular file stands where a parent folder is needed, so nothing can be created beneath it.
  EXPECT_FALSE(MakeDirs(dir_ / "file" / "sub").has_value());
}

}  // namespace
}  // namespace base::file
