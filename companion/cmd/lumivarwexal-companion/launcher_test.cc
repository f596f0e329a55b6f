/*
 * Runs the launcher's whole start-up and shutdown inside the test process, against a data folder
 * of the test's own, and checks what each run leaves behind: the returned failure, the printed
 * text, the log, the lock and the files. The environment variable LW_COMPANION_HOME leads the
 * launcher to that folder, and the Seams callbacks take the place of the browser, the keychain,
 * the core and the start of a new build. A build_core that fails ends a run once the settings and
 * the token store are ready. The variable and the raised signal belong to the whole process, so
 * these tests cannot run side by side in one process.
 */
#include "companion/cmd/lumivarwexal-companion/launcher.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "companion/internal/instance/instance.h"
#include "companion/internal/secret/fake/fake.h"
#include "companion/internal/updater/testkeys.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep test programs running at the same time out
    // of each other's folders.
    home_ = fs::temp_directory_path() / ("lw-launcher-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier process with the same id. The folder is not created here,
    // because EarlyExitsTouchNothing checks that it stays absent.
    fs::remove_all(home_);
    const char* old = std::getenv("LW_COMPANION_HOME");
    // Copied before setenv runs, since the pointer from getenv may no longer hold the old value
    // afterwards.
    if (old) saved_ = old;
    ::setenv("LW_COMPANION_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // A variable that was set but empty is put back as empty; only one that was not set at all is
    // removed.
    if (saved_) {
      ::setenv("LW_COMPANION_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("LW_COMPANION_HOME");
    }
    fs::remove_all(home_);
  }
  // A missing log reads as empty text, so a count of zero or a text not found does not by itself
  // show that a log was written.
  std::string logText() const { return base::file::ReadFile(home_ / "logs" / "companion.log").value_or(""); }
  size_t logCount(std::string_view msg) const {
    // The closing quote makes the whole message match, so a longer message with the same beginning
    // is not counted. The text is compared as it stands in the JSON, so a message with characters
    // that JSON escapes would not be found.
    const std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    const std::string text = logText();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  fs::path home_;
  std::optional<std::string> saved_;
};

TEST_F(LauncherTest, EarlyExitsTouchNothing) {
  // The row with both flags shows that the version goes first: if -uninstall were dealt with
  // before it, nothing would be printed.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string error;  // empty: no failure
  } cases[] = {
      {{"-version"}, "0.2.66\n", ""},
      {{"-uninstall", "--version"}, "0.2.66\n", ""},
      {{"-uninstall"}, "", ""},
      {{"-bogus"}, "", "flag provided but not defined: -bogus"},
      {{"-h"}, "", "flag: help requested"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto got = launcher::Run(c.args, out);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.args[0] << ": " << got.error().message();
      EXPECT_EQ(out.str(), c.out);
    } else {
      ASSERT_FALSE(got) << c.args[0];
      EXPECT_EQ(got.error().message(), c.error);
      // On a failed parse the usage goes to the given stream while the failure is returned, so
      // both are checked; the out column is compared only for rows without a failure.
      EXPECT_NE(out.str().find("Usage of lumivarwexal-companion:\n"), std::string::npos) << out.str();
    }
    EXPECT_FALSE(fs::exists(home_)) << c.args[0];
  }
  // The same literal stands in the version rows above and in the log check of
  // SignalShutsDownInOrder, so a new version number changes them all.
  EXPECT_EQ(BuildVersion(), "0.2.66");
}

TEST_F(LauncherTest, BadSettingsStopStartUpAndReleaseTheLock) {
  fs::create_directories(home_);
  // The visibility is outside the allowed list, which fails the load; the token is there to show
  // that a failed load does not write it to the log.
  std::ofstream(home_ / "config.json") << R"({"report_visibility": "friends", "device_token": "lwd_secret"})";
  std::ostringstream out;
  auto got = launcher::Run({"-headless"}, out);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), (home_ / "config.json").string() +
                                       ": report_visibility \"friends\" is not one of [public unlisted private guild]");
  // The log is already open when the settings are read, so even this failed start leaves its first
  // line.
  EXPECT_EQ(logCount("launching"), 1u);
  EXPECT_EQ(logText().find("lwd_secret"), std::string::npos);
  EXPECT_TRUE(instance::Acquire(home_)) << "the lock was released on the way out";
}

TEST_F(LauncherTest, SecondLaunchHandsOver) {
  struct Case {
    const char* name;
    std::string published;  // empty: the running instance has not published yet
    bool opener_fails;
    std::vector<std::string> want_opened;
  } cases[] = {
      {"published address opened", "http://127.0.0.1:5123/k/", false, {"http://127.0.0.1:5123/k/"}},
      {"nothing published yet", "", false, {}},
      {"failed open is only a warning", "http://127.0.0.1:5123/k/", true, {"http://127.0.0.1:5123/k/"}},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row starts the log counts from zero.
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Stands in for the first instance and holds the lock until the end of this pass. This works
    // only because the lock also refuses a second holder within the same process.
    auto running = instance::Acquire(home_);
    ASSERT_TRUE(running);
    if (!c.published.empty()) {
      ASSERT_TRUE((*running)->PublishURL(c.published));
    }
    std::vector<std::string> opened;
    Seams seams;
    seams.open_link = [&](std::string_view link) -> base::Status {
      // Recorded before the failure is returned, so the row with the failing opener still expects
      // one link.
      opened.emplace_back(link);
      if (c.opener_fails) return base::Fail("open the browser: no browser");
      return base::Ok();
    };
    bool built = false;
    seams.build_core = [&](const CoreInputs&) -> base::Result<std::unique_ptr<Core>> {
      built = true;
      return base::Fail("not reached");
    };
    std::ostringstream out;
    auto got = launcher::Run({"-headless"}, out, seams);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_FALSE(built) << c.name;
    EXPECT_EQ(opened, c.want_opened) << c.name;
    // One line, not two: the test took the lock directly, so only the second launch went through
    // Run.
    EXPECT_EQ(logCount("launching"), 1u) << c.name;
    EXPECT_EQ(logCount("the companion is already running; showing its window"), 1u) << c.name;
    EXPECT_EQ(logCount("could not open the running companion's window"), c.opener_fails ? 1u : 0u) << c.name;
    EXPECT_EQ(instance::RunningURL(home_), c.published) << c.name << ": the running instance's address stays";
  }
}

TEST_F(LauncherTest, TheTokenStoreIsChosenAndTheFilesTokenMoved) {
  struct Case {
    const char* name;
    bool keychainReadable;
    bool writeFails;
    std::string wantBackend;
    std::optional<std::string> wantItem;
    std::string wantFileToken;
  } cases[] = {
      {"moved into the keychain", true, false, "keychain", "lwd_file", ""},
      {"a failed move is only a warning", true, true, "keychain", std::nullopt, "lwd_file"},
      {"no keychain: the settings file keeps it", false, false, "file", std::nullopt, "lwd_file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    config::Config file = config::Default();
    file.DeviceToken = "lwd_file";
    // A setting unrelated to the token, to show that moving the token out rewrites the file
    // without losing the rest.
    file.AccountLabel = "Ana";
    ASSERT_TRUE(config::Save(home_ / "config.json", file));
    auto kc = std::make_shared<secret::fake::Keychain>();
    // A keychain that cannot be read makes the launcher choose the settings file as the store,
    // with no attempt to move the token.
    if (!c.keychainReadable) kc->FailRead(base::Error("security: not found"));
    if (c.writeFails) kc->FailWrite(base::Error("the keychain is read-only"));
    Seams seams;
    seams.keychain = kc;
    // Shares ownership of the store, so it can still be asked for its backend after Run has
    // returned.
    std::shared_ptr<secret::Store> handed;
    seams.build_core = [&](const CoreInputs& in) -> base::Result<std::unique_ptr<Core>> {
      handed = in.secret;
      return base::Fail("stop here");
    };
    std::ostringstream out;
    auto got = launcher::Run({"-headless"}, out, seams);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "stop here") << c.name;
    ASSERT_TRUE(handed) << c.name;
    // A failed write does not change the choice: the backend stays the keychain while the token
    // remains in the file, so it is not lost.
    EXPECT_EQ(handed->Backend(), c.wantBackend) << c.name;
    EXPECT_EQ(kc->Get(), c.wantItem) << c.name;
    auto after = config::Load(home_ / "config.json");
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->DeviceToken, c.wantFileToken) << c.name;
    EXPECT_EQ(after->AccountLabel, "Ana") << c.name;
    EXPECT_EQ(logCount("could not move the device token into the keychain"), c.writeFails ? 1u : 0u) << c.name;
    EXPECT_EQ(logText().find("lwd_file"), std::string::npos) << c.name;
  }
}

// A core that records what the launcher did with it; its loop raises SIGTERM once it runs.
class RecordingCore : public Core {
 public:
  // The events vector belongs to the test and must outlive the core.
  RecordingCore(fs::path home, std::vector<std::string>* events) : home_(std::move(home)), events_(events) {}
  std::string WindowURL() const override { return "http://127.0.0.1:5999/p/"; }
  std::string ListenAddress() const override { return "127.0.0.1:5999"; }
  void Run(const base::Context& ctx) override {
    // Reading the address here shows that it was published before the loop began. The signal
    // raised next relies on the launcher's handling being in place by now; the default action
    // would end the test process.
    record("run: published " + instance::RunningURL(home_));
    ::raise(SIGTERM);
    while (!ctx.Done()) (void)ctx.Sleep(base::kSecond);
    record("run returned");
  }
  // The address can still be read at this point, which shows that the lock is released only after
  // the core has closed.
  void Close() override { record("close: published " + instance::RunningURL(home_)); }

 private:
  void record(std::string e) {
    // The loop records from a background thread, while Close is called from outside it.
    std::lock_guard lock(mu_);
    events_->push_back(std::move(e));
  }
  fs::path home_;
  std::vector<std::string>* events_;
  std::mutex mu_;
};

TEST_F(LauncherTest, SignalShutsDownInOrder) {
  std::vector<std::string> events;
  Seams seams;
  seams.build_core = [&](const CoreInputs& in) -> base::Result<std::unique_ptr<Core>> {
    EXPECT_TRUE(in.headless);
    EXPECT_EQ(in.config, config::Default());
    EXPECT_EQ(in.dirs.Home, home_);
    events.push_back("built");
    return std::make_unique<RecordingCore>(home_, &events);
  };
  std::ostringstream out;
  auto got = launcher::Run({"-headless"}, out, seams);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kCanceled));
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_EQ(out.str(), "Companion UI: http://127.0.0.1:5999/p/\n");
  // The exact list also proves that Close waits for the loop: "run returned" has to come before
  // "close".
  EXPECT_EQ(events, (std::vector<std::string>{"built", "run: published http://127.0.0.1:5999/p/", "run returned",
                                              "close: published http://127.0.0.1:5999/p/"}));
  EXPECT_FALSE(fs::exists(home_ / "ui-url")) << "released after the core closed";
  EXPECT_TRUE(instance::Acquire(home_));
  const std::string log = logText();
  // Matched as one run of raw JSON, so the order of these fields matters as well as their values.
  EXPECT_NE(log.find(R"("msg":"the companion is running","component":"main","version":"0.2.66","home":)"),
            std::string::npos)
      << log;
  // The log gets the listening address, without the path that the printed window address carries;
  // the brace shows that it is the last field.
  EXPECT_NE(log.find(R"("ui":"127.0.0.1:5999"})"), std::string::npos) << log;
}

// A staged, signed build replaces the running executable and is started in its place, with the lock let
// go first; when it cannot be started, the lock is taken again and this build goes on.
TEST_F(LauncherTest, StagedUpdateIsAppliedBeforeTheSettings) {
  const updater::testkeys::KeyPair key;
  const fs::path exe = home_ / "bin" / "lumivarwexal-companion";
  fs::create_directories(exe.parent_path());
  ASSERT_TRUE(base::file::WriteAtomic(exe, "old build", {.mode = 0755}));
  // Called before each run, because applying an update uses up the pending file. The signature
  // covers exactly the bytes staged, made with the key whose public half goes into the release_key
  // seam.
  auto stage = [&](const std::string& build) {
    fs::create_directories(home_ / "update");
    ASSERT_TRUE(base::file::WriteAtomic(home_ / "update" / "pending", build));
    ASSERT_TRUE(base::file::WriteAtomic(home_ / "update" / "pending.minisig", key.Sign(build)));
  };

  std::vector<std::string> events;
  base::Status start_result = base::Ok();
  Seams seams;
  seams.release_key = key.PublicText();
  seams.executable = [&] { return exe; };
  seams.start = [&](const fs::path& path, const std::vector<std::string>& args, const fs::path&) {
    // Records the content found at the executable's path at the moment of the start, which shows
    // that the file was replaced first. The lock taken for the check is dropped when the statement
    // ends, so the launcher can take it again.
    events.push_back("start " + path.filename().string() + " " + args.at(0) + " " +
                     base::file::ReadFile(path).value_or("?") +
                     (instance::Acquire(home_) ? " (unlocked)" : " (locked)"));
    // Captured by reference, so the second half of the test can make the same seam fail.
    return start_result;
  };
  seams.build_core = [&](const CoreInputs&) -> base::Result<std::unique_ptr<Core>> {
    events.push_back(instance::Acquire(home_) ? "built (unlocked)" : "built (locked)");
    return base::Fail("no core in this test");
  };

  stage("new build");
  std::ostringstream out;
  EXPECT_TRUE(launcher::Run({"-headless"}, out, seams));
  // No "built" entry: after a successful start this process ends without a failure and never
  // builds its core.
  EXPECT_EQ(events, (std::vector<std::string>{"start lumivarwexal-companion -headless new build (unlocked)"}));
  EXPECT_FALSE(fs::exists(home_ / "update" / "pending"));

  events.clear();
  start_result = base::Fail("no such file");
  stage("newer build");
  auto got = launcher::Run({"-headless"}, out, seams);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no core in this test");
  // The newer build is already on disk when its start fails. The old process then goes on to its
  // own core, and "(locked)" shows that it took the lock back before that.
  EXPECT_EQ(events, (std::vector<std::string>{"start lumivarwexal-companion -headless newer build (unlocked)",
                                              "built (locked)"}));
}

}  // namespace
}  // namespace launcher
