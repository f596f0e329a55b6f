/*
 * Allows one running companion per home folder and lets a second start find the first one's
 * window. Acquire takes a non-blocking flock and returns a Lock that owns the descriptor;
 * PublishURL then writes the address beside the lock file, and RunningURL reads it without holding
 * the lock. mu_ serialises PublishURL and Release, and a negative fd_ means released.
 */
#include "companion/internal/instance/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file.h"
#include "base/text.h"

namespace instance {

namespace fs = std::filesystem;

const base::Error kErrRunning("the companion is already running");

namespace {

constexpr const char* kLockFile = "companion.lock";
constexpr const char* kURLFile = "ui-url";

}  // namespace

base::Result<std::unique_ptr<Lock>> Acquire(const fs::path& home) {
  const fs::path path = home / kLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Wrap(base::file::SysError("open", path, errno), "open the instance lock"));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::Fail(kErrRunning);
    return base::Fail(base::Wrap(base::file::SysError("flock", path, err), "lock the instance lock"));
  }
  // The holder's pid, for whoever looks; the lock does not depend on it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied only once the lock is held, so a failed start leaves the holder's pid intact. Without
  // it, "99" written over "12345" would leave "45" behind.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::unique_ptr<Lock>(new Lock(home, fd));
}

Lock::~Lock() { (void)Release(); }

base::Status Lock::PublishURL(std::string_view url) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Fail("publish the window address: the instance lock was released");
  std::string data(url);
  data.push_back('\n');
  return base::file::WriteAtomic(home_ / kURLFile, data, {.temp_pattern = "ui-url.*.tmp", .mode = 0600, .sync = true});
}

base::Status Lock::Release() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Ok();
  // While the lock is still held: no other instance can have published yet.
  (void)base::file::RemoveIfExists(home_ / kURLFile);
  ::flock(fd_, LOCK_UN);
  const int fd = fd_;
  // Cleared even if close fails, so a later Release, including the destructor's, returns early and
  // cannot close a reused descriptor number.
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(base::file::SysError("close", home_ / kLockFile, errno));
  return base::Ok();
}

std::string RunningURL(const fs::path& home) {
  auto data = base::file::ReadFile(home / kURLFile);
  // An unreadable or absent file gives an empty string, not an error.
  if (!data) return {};
  return std::string(base::TrimSpace(*data));
}

}  // namespace instance
