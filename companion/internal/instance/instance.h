// One companion per data home: an exclusive lock on "companion.lock", and the running window's address
// in "ui-url" for a second launch to show.
//
//   auto lock = instance::Acquire(dirs.Home);
//   if (!lock && lock.error().Is(instance::kErrRunning)) { ... instance::RunningURL(dirs.Home) ... }
//   (*lock)->PublishURL("http://127.0.0.1:5123/k/");
//   (*lock)->Release();   // removes "ui-url", then lets go of the lock
//
// The lock is an advisory whole-file lock (flock) on a descriptor of its own, so it also keeps a second
// Acquire in the same process out until the first lock is released. The lock ends when its file is
// closed: by Release, by the Lock's destruction, or by the end of the process however it ends.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace instance {

// Another companion holds the lock of this data home. Compare by identity: err.Is(kErrRunning).
extern const base::Error kErrRunning;  // "the companion is already running"

class Lock {
 public:
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  const std::filesystem::path& home() const { return home_; }

  // Writes the address and a newline to "ui-url" in the data home, replacing it atomically and durably
  // (mode 0600). Fails once the lock was released.
  base::Status PublishURL(std::string_view url);

  // Removes "ui-url" (a failure is ignored), drops the lock and closes the lock file; gives the close's
  // failure. Releasing again does nothing, so a process that handed over to a relaunched copy never
  // removes what that copy published.
  base::Status Release();

 private:
  friend base::Result<std::unique_ptr<Lock>> Acquire(const std::filesystem::path& home);
  Lock(std::filesystem::path home, int fd) : home_(std::move(home)), fd_(fd) {}

  std::filesystem::path home_;
  std::mutex mu_;
  int fd_;  // -1 once released
};

// Opens (creating with mode 0600, never truncating first) "companion.lock" in `home` and takes the lock
// without waiting. Held elsewhere: kErrRunning, with the file left as the holder wrote it. Otherwise the
// file is rewritten with this process's id and a newline (failures there do not matter: the lock is held).
// Other failures: "open the instance lock: ...", "lock the instance lock: ...".
base::Result<std::unique_ptr<Lock>> Acquire(const std::filesystem::path& home);

// The address the running instance published, without surrounding white space; empty when there is
// none or it cannot be read.
std::string RunningURL(const std::filesystem::path& home);

}  // namespace instance
