/*
 * Checks the lock of a data home in a scratch directory of each test's own: who may take it, what
 * the lock file holds meanwhile, and how long a published address lasts. Refusal is tried against
 * a holder in this process and one in a forked child, because the lock belongs to an open
 * descriptor and not to a process. Release and destruction must both remove the address and let
 * the next Acquire through.
 */
#include "companion/internal/instance/instance.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/testdata.h"

namespace instance {
namespace {

namespace fs = std::filesystem;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = scratch_.path();
  }
  std::string lockFile() const { return base::file::ReadFile(home_ / "companion.lock").value_or("<unreadable>"); }
  base::testing::ScratchDir scratch_{"instance"};
  fs::path home_;
};

// A child process that takes the lock of `home`, reports on a pipe, and holds it until told to end.
class Holder {
 public:
  // Two pipes keep the processes in step. The child sends one byte on `ready` after its attempt,
  // so the constructor returns once held() is settled; nothing is written to `done`, whose closing
  // is the signal to end.
  explicit Holder(const fs::path& home) {
    int ready[2], done[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(done), 0);
    pid_ = ::fork();
    // The child has to close its own copy of done[1], or its read below would wait for an end of
    // the pipe that it holds open itself.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      // Held until the process ends: _exit runs no destructors, so the lock goes when the kernel
      // closes the child's descriptors, not through Release.
      auto lock = Acquire(home);
      const char ok = lock ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(done[0], &c, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    held_ = ok == 'y';
  }
  ~Holder() { End(); }
  void End() {
    // Makes a second call harmless, since the destructor runs End() again after an explicit one,
    // and skips a fork that failed with -1. Waiting for the child matters: once it is reaped its
    // descriptors are closed, so the lock is free for the next Acquire.
    if (pid_ <= 0) return;
    ::close(done_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
};

TEST_F(InstanceTest, AcquireRefusedWhileHeld) {
  enum class By { kSameProcess, kOtherProcess };
  struct Case {
    const char* name;
    By holder;
  } cases[] = {{"same process", By::kSameProcess}, {"other process", By::kOtherProcess}};
  for (const auto& c : cases) {
    std::unique_ptr<Lock> first;
    std::unique_ptr<Holder> child;
    std::string holder_pid;
    if (c.holder == By::kSameProcess) {
      auto got = Acquire(home_);
      ASSERT_TRUE(got) << got.error().message();
      first = std::move(*got);
      holder_pid = std::to_string(::getpid()) + "\n";
    } else {
      child = std::make_unique<Holder>(home_);
      ASSERT_TRUE(child->held()) << c.name;
      holder_pid = std::to_string(child->pid()) + "\n";
    }
    EXPECT_EQ(lockFile(), holder_pid) << c.name;

    // Made from this process in both cases; with the same-process holder it is refused because it
    // opens a descriptor of its own.
    auto second = Acquire(home_);
    ASSERT_FALSE(second) << c.name;
    EXPECT_TRUE(second.error().Is(kErrRunning)) << second.error().message();
    EXPECT_EQ(second.error().message(), "the companion is already running");
    EXPECT_EQ(lockFile(), holder_pid) << c.name << ": the refused attempt left the holder's pid alone";

    if (first) {
      ASSERT_TRUE(first->Release());
    } else {
      child->End();
    }
    auto third = Acquire(home_);
    ASSERT_TRUE(third) << c.name << ": " << third.error().message();
    EXPECT_EQ(lockFile(), std::to_string(::getpid()) + "\n");
  }
}

TEST_F(InstanceTest, AcquireFailsOnAMissingHome) {
  auto got = Acquire(home_ / "missing");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(kErrRunning));
  EXPECT_TRUE(got.error().message().starts_with("open the instance lock: open ")) << got.error().message();
}

TEST_F(InstanceTest, PublishedAddressLivesUntilRelease) {
  auto lock = Acquire(home_);
  ASSERT_TRUE(lock);
  // Holding the lock publishes nothing by itself.
  EXPECT_EQ(RunningURL(home_), "");
  ASSERT_TRUE((*lock)->PublishURL("http://127.0.0.1:5123/k/"));
  EXPECT_EQ(base::file::ReadFile(home_ / "ui-url").value(), "http://127.0.0.1:5123/k/\n");
  EXPECT_EQ(RunningURL(home_), "http://127.0.0.1:5123/k/");
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "ui-url").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE((*lock)->PublishURL("http://127.0.0.1:6000/j/"));
  EXPECT_EQ(RunningURL(home_), "http://127.0.0.1:6000/j/");
  EXPECT_EQ(std::distance(fs::directory_iterator(home_), {}), 2);  // the lock and the address, no leftovers

  ASSERT_TRUE((*lock)->Release());
  EXPECT_FALSE(fs::exists(home_ / "ui-url"));
  EXPECT_FALSE((*lock)->PublishURL("http://127.0.0.1:1/"));

  // A relaunched copy takes over and publishes; the old lock released again leaves that alone.
  auto next = Acquire(home_);
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->PublishURL("http://127.0.0.1:7000/n/"));
  EXPECT_TRUE((*lock)->Release());
  EXPECT_EQ(RunningURL(home_), "http://127.0.0.1:7000/n/");
  // Destroys the lock that was already released; its destructor must leave the successor's address
  // alone too.
  lock->reset();
  EXPECT_EQ(RunningURL(home_), "http://127.0.0.1:7000/n/");
}

TEST_F(InstanceTest, DestroyingTheLockReleasesIt) {
  {
    auto lock = Acquire(home_);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->PublishURL("http://127.0.0.1:1/"));
  }
  EXPECT_FALSE(fs::exists(home_ / "ui-url"));
  EXPECT_TRUE(Acquire(home_));
}

}  // namespace
}  // namespace instance
