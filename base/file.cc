/*
 * Reads, atomically replaces and removes files, and creates folders, turning errno values into
 * errors that callers can recognise with Is. Writers fill a temporary file beside the target and
 * rename it into place, so a reader opening the target finds the old content or the new, not a
 * mixture. Before selected steps they ask a shared fault seam whether to fail, which lets a test
 * exercise the cleanup paths.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <sodium.h>

namespace base::file {

const Error kNotExist("file does not exist");
const Error kExist("file already exists");
const Error kPermission("permission denied");

namespace {

FaultSeam g_seam;

// Returns an errno value to fail with, or nullopt to carry on with the real step.
std::optional<int> fault(std::string_view step, const std::filesystem::path& path) { return g_seam.Check(step, path); }

std::string randomPart() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  uint32_t n = randombytes_random();
  return std::to_string(n);
}

// Puts the name in the target's own folder, since rename cannot cross file systems. The first star
// is replaced, so "x-*.tmp" may become "x-42.tmp"; without a star the number is appended.
std::filesystem::path tempPath(const std::filesystem::path& target, const std::string& pattern) {
  std::string name = pattern;
  const auto star = name.find('*');
  if (star == std::string::npos) {
    name += randomPart();
  } else {
    name.replace(star, 1, randomPart());
  }
  return target.parent_path() / name;
}

}  // namespace

void SetFaultHookForTesting(FaultHook hook) { g_seam.Set(std::move(hook)); }

void FaultSeam::Set(FaultHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
  // Stored while the lock is held, so the flag and the hook change together for other setters.
  set_.store(static_cast<bool>(hook_), std::memory_order_release);
}

std::optional<int> FaultSeam::Check(std::string_view step, const std::filesystem::path& path) const {
  // The usual case, no hook, costs one atomic load and no lock.
  if (!set_.load(std::memory_order_acquire)) return std::nullopt;
  FaultHook hook;
  {
    std::lock_guard lock(mu_);
    // Copied so that it runs outside the lock; a hook that calls Set would otherwise deadlock.
    hook = hook_;
  }
  return hook ? hook(step, path) : std::nullopt;
}

Error SysError(std::string_view op, const std::filesystem::path& path, int errnum) {
  std::string message = fmt::format("{} {}: {}", op, path.string(), std::strerror(errnum));
  // The common cases wrap a named error, so callers can test for them while the message keeps the
  // operation and path.
  switch (errnum) {
    case ENOENT:
      return WrapMessage(kNotExist, std::move(message));
    case EEXIST:
      return WrapMessage(kExist, std::move(message));
    case EACCES:
    case EPERM:
      return WrapMessage(kPermission, std::move(message));
    default:
      return Error(std::move(message));
  }
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  if (auto e = fault("read", path)) return Fail(SysError("read", path, *e));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  // Opening a folder read-only succeeds, so it is turned away here with the error a read would
  // give.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(SysError("read", path, EISDIR));
  }
  // The size is only a hint for reserving memory. Files that report size 0 but have content, as
  // under /proc, are still read to their end.
  auto out = ReadFd(fd, path, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  ::close(fd);
  return out;
}

const Error kTooLarge("the file is too large");

Result<std::string> ReadFd(int fd, const std::filesystem::path& path, size_t size_hint, size_t max) {
  std::string out;
  // Capped so that a large hint cannot reserve more than the caller allows.
  if (size_hint > 0) out.reserve(std::min(size_hint, max));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    // out.size() never exceeds max, so the subtraction cannot wrap, whereas adding n to the size
    // could. With max 10 and 8 bytes held, 2 more fit and 3 fail.
    if (static_cast<size_t>(n) > max - out.size()) return Fail(kTooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Flushes the folder itself, because a rename changes the folder's entries and syncing the file
// does not make that durable.
Status SyncDir(const std::filesystem::path& dir) {
  // A bare name such as "a.txt" has an empty parent path, which means the current folder.
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  if (auto e = fault("syncdir", d)) return Fail(SysError("sync", d, *e));
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", d, errno));
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(SysError("sync", d, err));
  }
  ::close(fd);
  return Ok();
}

// A failure up to and including the rename removes the temporary file and leaves the target as it
// was. If the final folder sync fails, an error is returned although the target already has the
// new content.
Status WriteAtomic(const std::filesystem::path& target, std::string_view data, const WriteOptions& options) {
  const std::filesystem::path tmp = tempPath(target, options.temp_pattern);
  if (auto e = fault("create", tmp)) return Fail(SysError("open", tmp, *e));
  // O_EXCL makes a name collision an error instead of overwriting someone else's file. The mode
  // stays 0600 until the content is complete.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open", tmp, errno));

  auto abandon = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };

  if (auto e = fault("write", tmp)) return abandon(SysError("write", tmp, *e));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(SysError("write", tmp, errno));
    }
    // A write may take only part of the data, so the loop resumes after the bytes already
    // accepted.
    done += static_cast<size_t>(n);
  }
  if (options.sync) {
    if (auto e = fault("sync", tmp)) return abandon(SysError("sync", tmp, *e));
    // Must come before the rename; otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (::fsync(fd) != 0) return abandon(SysError("sync", tmp, errno));
  }
  // fchmod sets the exact mode, whereas a mode passed to open would be reduced by the umask.
  if (::fchmod(fd, options.mode) != 0) return abandon(SysError("chmod", tmp, errno));
  // Does not go through abandon, which would close the descriptor a second time and might hit one
  // that another thread has just been given.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, err));
  }
  if (auto e = fault("rename", target)) {
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", tmp, *e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", tmp, err));
  }
  if (options.sync) {
    if (auto s = SyncDir(target.parent_path()); !s) return s;
  }
  return Ok();
}

// Prepares every temporary file before the first rename, so a full disk or failed write leaves all
// targets untouched. The renames are atomic one by one, not as a group: if the third fails, the
// first two targets stay replaced.
Status WriteAtomicGroup(std::span<const FileWrite> files, const WriteOptions& options) {
  struct Temp {
    std::filesystem::path path;
    int fd = -1;
  };
  std::vector<Temp> temps;
  temps.reserve(files.size());
  auto abandon = [&](Error err) -> Status {
    for (Temp& t : temps) {
      if (t.fd >= 0) ::close(t.fd);
      if (!t.path.empty()) ::unlink(t.path.c_str());
    }
    return Fail(std::move(err));
  };

  for (const FileWrite& f : files) {
    Temp t;
    t.path = tempPath(f.target, options.temp_pattern);
    if (auto e = fault("create", t.path)) return abandon(SysError("open", t.path, *e));
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (t.fd < 0) {
      const int err = errno;  // `t` is not in `temps`: a name we failed to create is not ours to remove
      return abandon(SysError("open", t.path, err));
    }
    // Recorded before the first write, so that abandon closes and removes this file too if a later
    // step fails.
    temps.push_back(t);
    if (auto e = fault("write", t.path)) return abandon(SysError("write", t.path, *e));
    size_t done = 0;
    while (done < f.data.size()) {
      const ssize_t n = ::write(t.fd, f.data.data() + done, f.data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return abandon(SysError("write", t.path, errno));
      }
      done += static_cast<size_t>(n);
    }
  }
  if (options.sync) {
#ifdef __linux__
    // Start every file's write-back first, so the flushes below overlap instead of queueing.
    for (const Temp& t : temps) (void)::sync_file_range(t.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    // Each file is still flushed in full here; starting write-back early only shortens the wait.
    for (const Temp& t : temps) {
      if (auto e = fault("sync", t.path)) return abandon(SysError("sync", t.path, *e));
      if (::fsync(t.fd) != 0) return abandon(SysError("sync", t.path, errno));
    }
  }
  for (Temp& t : temps) {
    if (::fchmod(t.fd, options.mode) != 0) return abandon(SysError("chmod", t.path, errno));
    const int fd = t.fd;
    // Cleared before the close, so that abandon does not close it again but still removes the file
    // by its path.
    t.fd = -1;
    if (::close(fd) != 0) return abandon(SysError("close", t.path, errno));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const std::filesystem::path& tmp = temps[i].path;
    int err = 0;
    if (auto e = fault("rename", files[i].target)) {
      err = *e;
    } else if (::rename(tmp.c_str(), files[i].target.c_str()) != 0) {
      err = errno;
    }
    if (err != 0) {
      // Starts at i because earlier temporaries no longer exist under those names. If index 2 of 4
      // fails, files 2 and 3 are removed.
      for (size_t j = i; j < temps.size(); ++j) ::unlink(temps[j].path.c_str());
      return Fail(SysError("rename", tmp, err));
    }
  }
  if (options.sync) {
    std::vector<std::filesystem::path> dirs;
    for (const FileWrite& f : files) {
      const std::filesystem::path dir = f.target.parent_path();
      // Each folder is listed once, so ten files in one folder cost a single folder sync.
      if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    }
    for (const auto& dir : dirs) {
      if (auto s = SyncDir(dir); !s) return s;
    }
  }
  return Ok();
}

// Creates the path one part at a time: "/a/b" tries "/", "/a" and "/a/b". An empty path does
// nothing and succeeds.
Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path sofar;
  for (const auto& part : dir) {
    sofar /= part;
    // Creating first and checking afterwards tolerates another process making the same folder in
    // between.
    if (::mkdir(sofar.c_str(), mode) != 0) {
      const int err = errno;
      if (err == EEXIST) {
        struct stat st {};
        // stat follows links, so an existing link to a folder is accepted; anything else by that
        // name is reported as ENOTDIR.
        if (::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return Fail(SysError("mkdir", sofar, ENOTDIR));
      }
      return Fail(SysError("mkdir", sofar, err));
    }
  }
  return Ok();
}

Status RemoveIfExists(const std::filesystem::path& path) {
  // A file that is already gone counts as success, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", path, errno));
  return Ok();
}

}  // namespace base::file
