/*
 * Checks how the data home is chosen from the environment and what Resolve does on disk, including
 * a failure halfway. The fixture gives each test a scratch folder and a guard for environment
 * variables; tests change variables through that guard, because the environment belongs to the
 * whole process and would otherwise leak into later tests.
 */
#include "companion/internal/paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/testdata.h"

namespace paths {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    // Only the first Set of a name records the old value. The case loop sets the same names again
    // and again, and a later save would record a test value as the original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // The value each variable had before its first Set; nullopt means it was not set, and the
  // destructor then unsets it instead of leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The mask drops the file type bits, so a folder's mode compares directly with 0700. When stat
// fails the zeroed struct gives 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
  }
  base::testing::ScratchDir scratch_{"paths"};
  fs::path dir_;
  EnvGuard env_;
};

TEST_F(PathsTest, HomeFromEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> companion_home, xdg, home;
    std::string want;  // empty: Home fails
  } cases[] = {
      {"override wins", "/data/lw", "/xdg", "/home/u", "/data/lw"},
      {"relative override kept as given", "rel/home", "/xdg", "/home/u", "rel/home"},
      {"empty override ignored", "", "/xdg", "/home/u", "/xdg/LumivarWexal"},
#if defined(__APPLE__)
      {"macOS support folder", std::nullopt, "/xdg", "/Users/u", "/Users/u/Library/Application Support/LumivarWexal"},
      {"no home", std::nullopt, std::nullopt, std::nullopt, ""},
#else
      {"xdg data folder", std::nullopt, "/xdg", "/home/u", "/xdg/LumivarWexal"},
      {"relative xdg ignored", std::nullopt, "xdg", "/home/u", "/home/u/.local/share/LumivarWexal"},
      {"no xdg", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/LumivarWexal"},
      {"nothing known", std::nullopt, std::nullopt, "", ""},
#endif
  };
  // All three variables are set or cleared for each case, so neither the machine's own values nor
  // the previous case's can decide the result.
  for (const auto& c : cases) {
    env_.Set("LW_COMPANION_HOME", c.companion_home);
    env_.Set("XDG_DATA_HOME", c.xdg);
    env_.Set("HOME", c.home);
    auto got = Home();
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      // The prefix shows that Home wrapped the error of UserDataDir and did not pass it on bare.
      EXPECT_TRUE(got.error().message().starts_with("locate the application directory: ")) << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->string(), c.want) << c.name;
    }
  }
}

TEST_F(PathsTest, ResolveCreatesEveryFolderPrivate) {
  // "a" does not exist yet, so this also covers creating missing parents.
  const fs::path home = dir_ / "a" / "b";
  env_.Set("LW_COMPANION_HOME", home.string());
  auto dirs = Resolve();
  ASSERT_TRUE(dirs) << dirs.error().message();
  EXPECT_EQ(dirs->Home, home);
  EXPECT_EQ(dirs->ConfigFile(), home / "config.json");
  for (const fs::path& p : {dirs->Home, dirs->Queue, dirs->State, dirs->Logs, dirs->Update}) {
    EXPECT_TRUE(fs::is_directory(p)) << p;
    EXPECT_EQ(modeOf(p), 0700u) << p;
  }
  EXPECT_EQ(dirs->Queue, home / "queue");
  EXPECT_EQ(dirs->State, home / "state");
  EXPECT_EQ(dirs->Logs, home / "logs");
  EXPECT_EQ(dirs->Update, home / "update");
}

TEST_F(PathsTest, ResolveKeepsModesAndNamesTheFailingFolder) {
  const fs::path home = dir_ / "home";
  // The mode is then set with chmod, because the one given at creation depends on the umask.
  fs::create_directories(home / "queue");
  ::chmod((home / "queue").c_str(), 0755);
  // A plain file takes the name of the third folder in Resolve's order: Home and Queue are passed
  // before the failure, Logs and Update come after it.
  std::ofstream(home / "state") << "not a folder";
  env_.Set("LW_COMPANION_HOME", home.string());
  auto dirs = Resolve();
  ASSERT_FALSE(dirs);
  EXPECT_TRUE(dirs.error().message().starts_with("create " + (home / "state").string() + ": "))
      << dirs.error().message();
  // Queue was already handled when State failed, so its unchanged 0755 shows that an existing
  // folder is not tightened to 0700.
  EXPECT_EQ(modeOf(home / "queue"), 0755u);
  EXPECT_FALSE(fs::exists(home / "logs"));  // stopped at the first failure
}

}  // namespace
}  // namespace paths
