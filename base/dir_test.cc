/*
 * Runs ReadDir on a real temporary folder and checks the order, the folder flag and the error for
 * a missing path.
 */
#include "base/dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"

namespace base::file {
namespace {

namespace fs = std::filesystem;

TEST(ReadDir, SortedEntriesWithFolderFlag) {
  // The process id keeps parallel runs apart, and the removal below clears what an earlier run
  // with the same id left.
  const fs::path dir = fs::path(::testing::TempDir()) / ("readdir-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "b.txt") << "x";
  std::ofstream(dir / "a.txt") << "x";
  // A link to a folder must come back with dir false, unlike its target.
  fs::create_directory_symlink(dir / "sub", dir / "link");

  auto entries = ReadDir(dir);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_EQ((*entries)[1].name, "b.txt");
  EXPECT_EQ((*entries)[2].name, "link");
  EXPECT_FALSE((*entries)[2].dir);
  EXPECT_EQ((*entries)[3].name, "sub");
  EXPECT_TRUE((*entries)[3].dir);

  auto missing = ReadDir(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace base::file
