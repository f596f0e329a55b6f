// The built program, run as a user runs it: its version, a bad command line, and a headless companion
// with a second launch and a signal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/testdata.h"
#include "companion/internal/client/fake/fake.h"
#include "companion/internal/config/config.h"
#include "companion/internal/instance/instance.h"
#include "companion/internal/state/state.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(20);  // generous for sanitizer builds; waits end early

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lw-process-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    home_ = dir_ / "home";
    user_ = dir_ / "user";
    fs::create_directories(user_);
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    fs::remove_all(dir_);
  }

  // Starts the program with LW_COMPANION_HOME set to home_ and HOME to user_ (a home folder without
  // game installs unless a test makes some); its output goes to <dir>/<tag>.out and .err.
  pid_t start(const std::string& tag, std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("LW_COMPANION_HOME=") && !v.starts_with("HOME=")) env.emplace_back(*e);
    }
    env.push_back("LW_COMPANION_HOME=" + home_.string());
    env.push_back("HOME=" + user_.string());
    args.insert(args.begin(), LW_COMPANION_BINARY);
    const std::string out = (dir_ / (tag + ".out")).string();
    const std::string err = (dir_ / (tag + ".err")).string();
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    started_.push_back(pid);
    return pid;
  }

  // The exit status, or nullopt when the process did not end within the bound (or ended by a signal).
  std::optional<int> wait(pid_t pid) {
    int status = 0;
    const bool ended = until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  bool until(const std::function<bool()>& done) {
    const auto deadline = steady_clock::now() + kBound;
    while (!done()) {
      if (steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string output(const std::string& name) const { return base::file::ReadFile(dir_ / name).value_or(""); }
  std::string log() const { return base::file::ReadFile(home_ / "logs" / "companion.log").value_or(""); }
  bool logged(std::string_view msg) const { return count(msg) > 0; }
  size_t count(std::string_view msg) const {
    const std::string text = log(), key = "\"msg\":\"" + std::string(msg) + "\"";
    size_t n = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
    return n;
  }

  fs::path dir_, home_, user_;
  std::vector<pid_t> started_;
};

TEST_F(ProcessTest, VersionAndCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string err;
  } cases[] = {
      {{"-version"}, 0, LW_BUILD_VERSION "\n", ""},
      {{"--version", "-uninstall"}, 0, LW_BUILD_VERSION "\n", ""},
      {{"-uninstall"}, 0, "", ""},
      {{"-nope"}, 1, "flag provided but not defined: -nope\nUsage of lumivarwexal-companion:\n",
       "lumivarwexal-companion: flag provided but not defined: -nope\n"},
      {{"-help"}, 1, "Usage of lumivarwexal-companion:\n", "lumivarwexal-companion: flag: help requested\n"},
  };
  for (const auto& c : cases) {
    const pid_t pid = start("run", c.args);
    EXPECT_EQ(wait(pid), c.status) << c.args[0];
    EXPECT_TRUE(output("run.out").starts_with(c.out_prefix)) << c.args[0] << ": " << output("run.out");
    if (c.out_prefix == LW_BUILD_VERSION "\n") {
      EXPECT_EQ(output("run.out"), c.out_prefix);
    }
    EXPECT_EQ(output("run.err"), c.err) << c.args[0];
  }
  EXPECT_FALSE(fs::exists(home_)) << "nothing was created before the command line was dealt with";
}

TEST_F(ProcessTest, HeadlessSecondLaunchAndSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    const pid_t first = start("first", {"-headless"});
    ASSERT_TRUE(until([&] { return logged("the companion is running"); })) << log() << output("first.err");
    EXPECT_EQ(base::file::ReadFile(home_ / "companion.lock").value_or(""), std::to_string(first) + "\n");
    EXPECT_TRUE(fs::exists(home_ / "queue") && fs::exists(home_ / "state") && fs::exists(home_ / "update"));

    const pid_t second = start("second", {"-headless"});
    EXPECT_EQ(wait(second), 0) << output("second.err");
    EXPECT_TRUE(logged("the companion is already running; showing its window")) << log();
    EXPECT_NE(log().find("\"pid\":" + std::to_string(second)), std::string::npos) << "the second launch logged";
    EXPECT_EQ(base::file::ReadFile(home_ / "companion.lock").value_or(""), std::to_string(first) + "\n");
    int status = 0;
    EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0) << "the first instance keeps running";

    ASSERT_EQ(::kill(first, sig), 0);
    EXPECT_EQ(wait(first), 1) << output("first.err");
    const std::string err = output("first.err");
    EXPECT_TRUE(err.ends_with("\nlumivarwexal-companion: context canceled\n")) << err;
    EXPECT_EQ(output("first.out"), "");
    EXPECT_TRUE(instance::Acquire(home_)) << "the lock went with the process";
    fs::remove_all(home_);
  }
}

// A real log small enough for sanitizer builds.
constexpr const char* kLog = "v22_12.0.5_mythicplus_extract.txt";

std::optional<std::string> realLog() {
  auto dir = base::testing::RealLogsDir();
  if (!dir) return std::nullopt;
  auto text = base::file::ReadFile(*dir / kLog);
  if (!text) return std::nullopt;
  return *text;
}

void appendTo(const fs::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << file;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(size_t(n));
  }
  ::close(fd);
}

// Every raw byte the fake holds for a report, in offset order (its chunks keyed by their start).
std::string rawOf(const client::fake::Server& site, const std::string& report) {
  std::string all;
  for (const auto& [key, chunk] : site.Raws()) {
    if (key.first == report) all += chunk.Data;
  }
  return all;
}

class UploadTest : public ProcessTest {
 protected:
  void writeConfig() {
    config::Config cfg = config::Default();
    cfg.APIBaseURL = site_.URL();
    cfg.DeviceToken = "lwd_processtest";
    fs::create_directories(home_);
    ASSERT_TRUE(config::Save(home_ / "config.json", cfg));
  }
  // Starts a headless companion and waits until it runs and its watcher had its first look at the
  // folder (one step after the start), so a log written from now on is read from its first byte.
  pid_t startRunning(const std::string& tag) {
    const size_t before = count("the companion is running");
    const pid_t pid = start(tag, {"-headless"});
    EXPECT_TRUE(until([&] { return count("the companion is running") > before; })) << log() << output(tag + ".err");
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    return pid;
  }
  std::vector<state::Report> reports() const { return state::List(home_ / "state").value_or(std::vector<state::Report>{}); }
  bool completed(const std::string& id) const {
    auto r = site_.Reports();
    return r.contains(id) && r.at(id).Completion.has_value();
  }

  client::fake::Server site_;
};

// The whole road: a log appended into the watched folder reaches the service as fights and raw chunks
// with the settings file's device token; a second launch hands over; a signal stops the companion in
// order and a restart resumes the open report, so the service ends with every byte of the log once.
TEST_F(UploadTest, HeadlessUploadsHandsOverAndResumes) {
  auto text = realLog();
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  writeConfig();
  const fs::path file = home_ / "WoWCombatLog-120124_200000.txt";  // no install: the data home is tailed
  appendTo(file, "");
  const pid_t first = startRunning("first");
  appendTo(file, *text);
  ASSERT_TRUE(until([&] {
    auto r = reports();
    return r.size() == 1 && !r[0].ReportID.empty();
  })) << log();
  const std::string id = reports()[0].ReportID;
  for (const auto& req : site_.Requests()) {
    if (req.Path.starts_with("/v1/reports")) {
      EXPECT_EQ(req.Header("Authorization"), std::vector<std::string>{"Bearer lwd_processtest"});
    }
  }

  const pid_t second = start("second", {"-headless"});
  EXPECT_EQ(wait(second), 0) << output("second.err");
  EXPECT_TRUE(logged("the companion is already running; showing its window")) << log();

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(wait(first), 1);
  EXPECT_TRUE(output("first.err").ends_with("\nlumivarwexal-companion: context canceled\n")) << output("first.err");
  EXPECT_FALSE(completed(id)) << "the shutdown neither completes nor closes the open report";

  const pid_t again = startRunning("again");
  EXPECT_TRUE(logged("resumed a report")) << log();
  appendTo(home_ / "WoWCombatLog-120124_210000.txt", "");  // the game starts a new log: the report ends
  ASSERT_TRUE(until([&] { return completed(id) && rawOf(site_, id).size() == text->size(); })) << log();

  EXPECT_EQ(site_.Reports().size(), 1u) << "the restart went on with the same report";
  EXPECT_TRUE(rawOf(site_, id) == *text) << "every byte once, in order";
  size_t fights = 0;
  for (const auto& [key, bundle] : site_.Fights()) fights += key.first == id;
  EXPECT_GT(fights, 0u);
  EXPECT_EQ(int64_t(fights), reports()[0].Fights);

  ASSERT_EQ(::kill(again, SIGINT), 0);
  EXPECT_EQ(wait(again), 1);
}

// The game's install in the Lutris prefix is found and its Logs folder tailed; a second install with
// newer activity takes over once no report is open.
TEST_F(UploadTest, FollowsTheGameInstallWithTheNewestActivity) {
  auto text = realLog();
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  writeConfig();
  const fs::path lutris = user_ / "Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft/_lumivar_";
  const fs::path wine = user_ / ".wine/drive_c/Program Files (x86)/World of Warcraft/_lumivar_";
  for (const fs::path& p : {lutris, wine}) {
    fs::create_directories(p / "WTF");
    fs::create_directories(p / "Logs");
    appendTo(p / "Logs" / "WoWCombatLog.txt", "");
  }
  fs::last_write_time(wine / "Logs" / "WoWCombatLog.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));

  const pid_t pid = startRunning("run");
  appendTo(lutris / "Logs" / "WoWCombatLog.txt", *text);
    ASSERT_TRUE(until([&] { return reports().size() == 1 && !reports()[0].ReportID.empty(); })) << log();
  EXPECT_EQ(reports()[0].LogPath, (lutris / "Logs" / "WoWCombatLog.txt").string());

  // The other install gets newer activity; the open report keeps the tail where it is.
  fs::last_write_time(wine / "Logs" / "WoWCombatLog.txt", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(logged("the tail moved to a new game folder"));
  // The game starts a new log in the first install: its report ends, and the tail moves.
  appendTo(lutris / "Logs" / "WoWCombatLog-2.txt", "");
  ASSERT_TRUE(until([&] { return logged("the tail moved to a new game folder"); })) << log();
  EXPECT_NE(log().find(R"("dir":")" + (wine / "Logs").string() + "\""), std::string::npos) << log();
  EXPECT_TRUE(completed("r1"));
  EXPECT_TRUE(rawOf(site_, "r1") == *text);

  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the new watcher's first look
  appendTo(wine / "Logs" / "WoWCombatLog.txt", text->substr(0, text->size() / 2));
  ASSERT_TRUE(until([&] {
    auto r = reports();
    return r.size() == 2 && !r[1].ReportID.empty();
  })) << log();
  EXPECT_EQ(reports()[1].LogPath, (wine / "Logs" / "WoWCombatLog.txt").string());
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait(pid), 1);
}

}  // namespace
