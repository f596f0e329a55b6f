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
#include "companion/internal/instance/instance.h"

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

  // Starts the program with LW_COMPANION_HOME set to home_; its output goes to <dir>/<tag>.out and .err.
  pid_t start(const std::string& tag, std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("LW_COMPANION_HOME=")) env.emplace_back(*e);
    }
    env.push_back("LW_COMPANION_HOME=" + home_.string());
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
  bool logged(std::string_view msg) const { return log().find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos; }

  fs::path dir_, home_;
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

}  // namespace
