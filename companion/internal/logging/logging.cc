/*
 * Appends log lines to "companion.log" and moves the file aside to "companion.log.1" when the next
 * record would take it past its limit. New joins the parts: a Logger writes to a FileSink, which
 * passes each line with its newline to File::Write and then to the mirror. File guards its
 * descriptor and byte count with one mutex, while a file lock orders the rolls of processes
 * sharing the log.
 */
#include "companion/internal/logging/logging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file.h"

namespace logging {

namespace fs = std::filesystem;

base::Result<std::unique_ptr<File>> File::Open(const fs::path& dir, uint64_t max) {
  std::unique_ptr<File> f(new File(dir / "companion.log", max == 0 ? kDefaultMax : max));
  if (auto s = f->reopen(); !s) return base::Fail(s.error());
  return f;
}

File::~File() { (void)Close(); }

// Touches fd_ and n_ without locking: Write calls it through roll with mu_ held, and Open before
// anyone else has the object. Both fields change after the last step that can fail, so an error
// leaves the previous descriptor in use.
base::Status File::reopen() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::file::SysError("open", path_, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::file::SysError("stat", path_, err));
  }
  fd_ = fd;
  n_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return base::Ok();
}

base::Status File::roll() {
  const int old_fd = fd_;
  // Rolls of every process that shares this file take turns, so two of them never both move it aside.
  while (::flock(old_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  const base::Status moved = [&]() -> base::Status {
    struct stat ours {}, named {};
    // Compares the open file with the one that now has the name. If another process rolled first
    // they differ, and renaming again would replace ".1" with the file just begun.
    const bool still_named = ::fstat(old_fd, &ours) == 0 && ::stat(path_.c_str(), &named) == 0 &&
                             ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
    if (still_named) {
      const fs::path previous = path_.string() + ".1";
      if (::rename(path_.c_str(), previous.c_str()) != 0) return base::Fail(base::file::SysError("rename", path_, errno));
    }
    // Our file is aside now, or another process moved it: continue in the file that has the name.
    return reopen();
  }();
  ::flock(old_fd, LOCK_UN);
  if (!moved) return moved;  // fd_ is still the old file
  ::close(old_fd);
  return base::Ok();
}

base::Result<size_t> File::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Fail(base::file::SysError("write", path_, EBADF));
  const uint64_t len = bytes.size();
  // Written as a subtraction so the sum cannot overflow; the first test keeps max_ - len from
  // wrapping. With max_ 100, n_ 90 and len 20, 90 > 80 rolls.
  if (len > max_ || n_ > max_ - len) {
    // A failed roll keeps the current file: the record goes there, and the next record tries again.
    (void)roll();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Bytes written before the failure are in the file and count towards its size.
      n_ += done;
      return base::Fail(base::file::SysError("write", path_, err));
    }
    done += static_cast<size_t>(w);
  }
  n_ += done;
  return done;
}

base::Status File::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Ok();
  const int fd = fd_;
  // Cleared before the close, so even after a failure the descriptor is not closed twice.
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(base::file::SysError("close", path_, errno));
  return base::Ok();
}

void FileSink::Write(std::string_view line) {
  std::string record;
  record.reserve(line.size() + 1);
  record.append(line);
  record.push_back('\n');
  if (!file_->Write(record)) return;
  if (mirror_) mirror_->Write(line);
}

base::Result<Log> New(const fs::path& logs_dir, bool debug, std::shared_ptr<base::log::Sink> mirror) {
  auto file = File::Open(logs_dir, kDefaultMax);
  if (!file) return base::Fail(file.error());
  std::shared_ptr<File> shared = std::move(*file);
  if (!mirror) mirror = std::make_shared<base::log::StderrSink>();
  auto sink = std::make_shared<FileSink>(shared, std::move(mirror));
  return Log{base::log::Logger(std::move(sink), debug ? base::log::Level::kDebug : base::log::Level::kInfo), shared};
}

}  // namespace logging
