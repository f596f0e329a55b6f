#include "companion/internal/watch/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "base/file.h"

namespace watch {

namespace {

constexpr std::string_view kPrefix = "WoWCombatLog";
constexpr std::string_view kSuffix = ".txt";
constexpr std::string_view kHeaderMarker = "  COMBAT_LOG_VERSION,";
constexpr int64_t kHeaderChunk = int64_t{1} << 20;
constexpr int64_t kHeaderReach = int64_t{256} << 20;

base::file::FaultSeam g_seam;

std::optional<int> fault(std::string_view op, const std::filesystem::path& path) { return g_seam.Check(op, path); }

// The shell pattern "WoWCombatLog*.txt" for one name (names hold no separator).
bool matches(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

base::Time mtimeOf(const struct stat& st) {
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  constexpr int64_t kMinSec = std::numeric_limits<int64_t>::min() / 1'000'000'000 + 1;
  const int64_t sec = std::clamp<int64_t>(st.st_mtim.tv_sec, kMinSec, kMaxSec);
  return base::Time::FromUnixNanos(sec * 1'000'000'000 + st.st_mtim.tv_nsec);
}

FileID idOf(const struct stat& st) {
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

base::Error causeOf(int errnum) { return base::Error(std::strerror(errnum)); }

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Opens a file for reading. O_NONBLOCK keeps a FIFO put under a log's name from hanging the open.
base::Result<Fd> openFile(const std::filesystem::path& path) {
  if (auto e = fault("open", path)) return base::Fail(base::file::SysError("open", path, *e));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::file::SysError("open", path, errno));
  return Fd(fd);
}

base::Result<struct stat> statFd(int fd, const std::filesystem::path& path) {
  if (auto e = fault("stat", path)) return base::Fail(base::file::SysError("stat", path, *e));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::file::SysError("stat", path, errno));
  return st;
}

// Reads up to `want` bytes at `offset`. A failure after some bytes keeps those bytes; only a failure
// with nothing read is returned as the errno.
struct ReadOutcome {
  std::string data;
  int err = 0;
};

ReadOutcome readAt(int fd, const std::filesystem::path& path, int64_t offset, int64_t want) {
  ReadOutcome out;
  if (want <= 0) return out;
  if (auto e = fault("read", path)) {
    out.err = *e;
    return out;
  }
  size_t got = 0;
  int err = 0;
  out.data.resize_and_overwrite(static_cast<size_t>(want), [&](char* buf, size_t n) {
    while (got < n) {
      const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  });
  if (got == 0) out.err = err;
  return out;
}

// Exactly the bytes [from, to), or "read <path> at from..to: <cause>".
base::Result<std::string> readExact(int fd, const std::filesystem::path& path, int64_t from, int64_t to) {
  if (from == to) return std::string();
  ReadOutcome r = readAt(fd, path, from, to - from);
  if (r.err != 0) return base::Fail(base::Wrapf(causeOf(r.err), "read {} at {}..{}", path.string(), from, to));
  if (static_cast<int64_t>(r.data.size()) != to - from) {
    return base::Fail(base::Wrapf(base::Error("unexpected end of file"), "read {} at {}..{}", path.string(), from, to));
  }
  return std::move(r.data);
}

base::Result<std::string> readRangeFd(int fd, const std::filesystem::path& path, int64_t from, int64_t to) {
  if (from < 0) return base::Fail("read {}: range {}..{} starts before the file", path.string(), from, to);
  return readExact(fd, path, from, to);
}

// The start of the last marker that lies wholly inside buf[0, limit), or npos. Headers are rare, so a
// forward scan with memmem (which skips ahead in long strides) beats a byte-by-byte backward search.
size_t lastMarker(std::string_view buf, size_t limit) {
  size_t last = std::string_view::npos;
  const char* base = buf.data();
  size_t from = 0;
  while (from + kHeaderMarker.size() <= limit) {
    const void* hit = ::memmem(base + from, limit - from, kHeaderMarker.data(), kHeaderMarker.size());
    if (hit == nullptr) break;
    last = static_cast<size_t>(static_cast<const char*>(hit) - base);
    from = last + 1;
  }
  return last;
}

// The last complete header line in buf (see LastHeaderBefore); `at_start` says buf begins the file.
std::optional<std::string_view> lastHeaderIn(std::string_view buf, bool at_start) {
  size_t limit = buf.size();
  for (;;) {
    const size_t i = lastMarker(buf, limit);
    if (i == std::string_view::npos) return std::nullopt;
    const size_t end = buf.find('\n', i);
    if (end == std::string_view::npos) {
      limit = i;  // not terminated: look before this occurrence
      continue;
    }
    size_t start = 0;
    const size_t lf = i == 0 ? std::string_view::npos : buf.rfind('\n', i - 1);
    if (lf == std::string_view::npos) {
      if (!at_start) return std::nullopt;  // the earlier chunk completes this line
    } else {
      start = lf + 1;
    }
    return buf.substr(start, end - start);
  }
}

base::Result<std::optional<std::string>> lastHeaderFd(int fd, const std::filesystem::path& path, int64_t before) {
  if (before <= 0) return std::optional<std::string>();
  const int64_t floor = before > kHeaderReach ? before - kHeaderReach : 0;
  std::string carry;
  for (int64_t end = before; end > floor;) {
    const int64_t start = std::max(floor, end - kHeaderChunk);
    auto chunk = readExact(fd, path, start, end);
    if (!chunk) return base::Fail(chunk.error());
    std::string buf = std::move(*chunk);
    buf += carry;
    if (auto line = lastHeaderIn(buf, start == 0)) return std::optional<std::string>(std::string(*line));
    // Keep the first line for the earlier chunk, which completes it. Without a line feed the buffer
    // can complete no line and is dropped.
    const size_t lf = buf.find('\n');
    if (lf == std::string::npos) {
      carry.clear();
    } else {
      buf.resize(lf + 1);
      carry = std::move(buf);
    }
    end = start;
  }
  return std::optional<std::string>();
}

}  // namespace

std::string_view String(Kind kind) {
  switch (kind) {
    case KindStart:
      return "start";
    case KindAppend:
      return "append";
    case KindEnd:
      return "end";
  }
  return "unknown";
}

void SetFaultHookForTesting(FaultHook hook) { g_seam.Set(std::move(hook)); }

// The file being read: its descriptor and its status as last seen through it.
struct Watcher::Handle {
  Fd fd;
  std::string path;
  FileID id;
  int64_t size = 0;
  base::Time mtime;

  // Refreshes size and time through the descriptor.
  std::optional<base::Error> refresh() {
    auto st = statFd(fd.get(), path);
    if (!st) return st.error();
    size = static_cast<int64_t>(st->st_size);
    mtime = mtimeOf(*st);
    return std::nullopt;
  }
};

// Unread bytes of the current file up to `end`, first noticed (by a poll or Resume) with the file time
// `first`, and last grown at `last`; no gap longer than NewReportIdle lies inside one segment.
struct Watcher::Segment {
  int64_t end = 0;
  base::Time first;
  base::Time last;
};

// The folder's matching names with their status as last examined. Listing the folder and examining
// every file costs a system call per file, which on a folder of hundreds of old logs dominates an idle
// tick. So the names are listed again only when the folder changed (its identity or time differs, or
// it changed too recently for its time to be trusted) and every kRelistEvery polls; the file being read
// is examined through its descriptor on every poll; and the other files are examined kExamineEach per
// poll in turn, so a folder of up to kExamineEach logs is examined whole on every poll and a larger one
// at least every ceil(n / kExamineEach) polls. New, removed and renamed files change the folder and are
// seen at once; only a write to an old log that is not being read can be seen a few polls late.
struct Watcher::Listing {
  static constexpr size_t kExamineEach = 48;
  static constexpr int kRelistEvery = 64;

  struct Entry {
    std::string name;
    FileID id;
    int64_t size = 0;
    base::Time mtime;
    bool ok = false;  // examined, and a regular file
  };
  std::vector<Entry> entries;

  Fd dir;
  FileID dir_id;
  base::Time dir_mtime;
  bool trusted = false;  // the listing cannot have missed a change that left the folder's time as it is
  bool relisted = false;  // the last refresh listed the folder anew
  int polls = 0;
  size_t rotor = 0;

  static void examine(int dfd, Entry& e) {
    struct stat st {};
    e.ok = ::fstatat(dfd, e.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    if (!e.ok) return;
    e.id = idOf(st);
    e.size = static_cast<int64_t>(st.st_size);
    e.mtime = mtimeOf(st);
  }

  void clear() {
    entries.clear();
    dir.reset();
    trusted = false;
  }

  // Brings the entries up to date (see above). `cur` is the file being read, whose status the caller
  // has just taken through its descriptor.
  std::optional<base::Error> refresh(const std::filesystem::path& path, FileID cur, int64_t cur_size,
                                     base::Time cur_mtime) {
    relisted = true;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      const int e = errno;
      clear();
      if (e == ENOENT || e == ENOTDIR || e == EACCES || e == EPERM) return std::nullopt;
      return base::Wrapf(causeOf(e), "scan {}", path.string());
    }
    if (!S_ISDIR(st.st_mode)) {
      clear();
      return std::nullopt;
    }
    if (!dir.valid() || !trusted || idOf(st) != dir_id || mtimeOf(st) != dir_mtime || ++polls >= kRelistEvery) {
      return list(path);
    }
    relisted = false;
    for (auto& e : entries) {
      if (e.ok && e.id == cur) {
        e.size = cur_size;
        e.mtime = cur_mtime;
      }
    }
    for (size_t n = 0; n < std::min(kExamineEach, entries.size()); ++n) {
      rotor = rotor + 1 < entries.size() ? rotor + 1 : 0;
      if (entries[rotor].ok && entries[rotor].id == cur) continue;
      examine(dir.get(), entries[rotor]);
    }
    return std::nullopt;
  }

  std::optional<base::Error> list(const std::filesystem::path& path) {
    clear();
    polls = 0;
    const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      const int e = errno;
      if (e == ENOENT || e == ENOTDIR || e == EACCES || e == EPERM) return std::nullopt;
      return base::Wrapf(causeOf(e), "scan {}", path.string());
    }
    dir = Fd(dfd);
    struct stat st {};
    if (::fstat(dfd, &st) != 0) {
      const int e = errno;
      clear();
      return base::Wrapf(causeOf(e), "scan {}", path.string());
    }
    // A change made in the same tick of the folder's clock after this listing would leave its time
    // unchanged: trust the listing only when the folder's time lies a second or more in the past.
    dir_id = idOf(st);
    dir_mtime = mtimeOf(st);
    trusted = base::Now().Sub(dir_mtime) >= base::kSecond;
    const int dup = ::dup(dfd);  // closedir closes the descriptor it reads; keep ours
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (d == nullptr) {
      const int e = errno;
      if (dup >= 0) ::close(dup);
      clear();
      return base::Wrapf(causeOf(e), "scan {}", path.string());
    }
    while (const dirent* de = ::readdir(d)) {
      const std::string_view name(de->d_name);
      if (!matches(name) || de->d_type == DT_DIR) continue;
      Entry& e = entries.emplace_back();
      e.name.assign(name);
      examine(dfd, e);
    }
    ::closedir(d);
    return std::nullopt;
  }
};

Watcher New(Options options) {
  if (options.ReadChunk <= 0) options.ReadChunk = kDefaultReadChunk;
  return Watcher(std::move(options));
}

Watcher::Watcher(Options options) : o_(std::move(options)), listing_(std::make_unique<Listing>()) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

namespace {

struct Found {
  std::string_view name;
  FileID id;
  int64_t size = 0;
  base::Time mtime;
};

}  // namespace

PollResult Watcher::Poll(base::Time now) {
  PollResult r;

  bool truncated = false;
  if (cur_) {
    if (auto err = cur_->refresh()) {
      r.Error = std::move(err);
      return r;
    }
    truncated = cur_->size < offset_;
  }

  // Choose the file: the newest regular matching file, equal times going to the greater name. A file
  // this watcher already left fully read (and that has not grown or shrunk since) takes no part, so
  // touching an old log changes nothing.
  if (auto err = listing_->refresh(o_.Dir, cur_ ? cur_->id : FileID{}, cur_ ? cur_->size : 0,
                                   cur_ ? cur_->mtime : base::Time{})) {
    r.Error = std::move(err);
    return r;
  }
  if (listing_->relisted && !read_to_.empty()) {
    // Forget files no longer in the folder: once deleted and closed, their inode numbers can be given
    // to new files, which must not be taken for them. The files held open cannot be recycled.
    std::erase_if(read_to_, [&](const auto& kv) {
      if ((cur_ && cur_->id == kv.first) || (retired_ && retired_->id == kv.first)) return false;
      return std::none_of(listing_->entries.begin(), listing_->entries.end(),
                          [&](const Listing::Entry& e) { return e.ok && e.id == kv.first; });
    });
  }
  std::optional<Found> found;
  for (const auto& e : listing_->entries) {
    if (!e.ok) continue;
    if (!cur_ || cur_->id != e.id) {
      if (auto it = read_to_.find(e.id); it != read_to_.end() && it->second == e.size) continue;
    }
    if (found && (e.mtime < found->mtime || (e.mtime == found->mtime && e.name <= found->name))) continue;
    found = Found{e.name, e.id, e.size, e.mtime};
  }

  const bool was_started = started_;
  started_ = true;

  const bool same = cur_ && found && found->id == cur_->id;
  if (same) {
    std::string path = (o_.Dir / std::string(found->name)).string();
    if (path != cur_->path) cur_->path = std::move(path);  // renamed while read: read on
  }

  if (truncated) {
    // Shrunk below the read position: what was read is gone, the stretch ends.
    if (open_) {
      r.Events.push_back(Event{KindEnd, cur_->path, offset_, {}, now, cur_->id});
      open_ = false;
    }
    if (!found || same) {
      take(std::move(cur_), 0);
      if (offset_ < cur_->size) {
        r.Error = read(now, r.Events);
      } else {
        idle(now, r.Events);
      }
      return r;
    }
    offset_ = 0;  // remembered as unread when it is left below
  }

  if (!found || same) {
    if (cur_) {
      noteSize(cur_->size, cur_->mtime);
      if (offset_ < cur_->size) {
        r.Error = read(now, r.Events);
        return r;
      }
    }
    idle(now, r.Events);
    return r;
  }

  // Another file is the newest. Finish the one being read first: its unread bytes belong to its stretch.
  if (cur_ && !truncated && offset_ < cur_->size) {
    noteSize(cur_->size, cur_->mtime);
    r.Error = read(now, r.Events);
    return r;
  }

  const std::filesystem::path path = o_.Dir / std::string(found->name);
  auto fd = openFile(path);
  if (!fd) {
    if (fd.error().Is(base::file::kNotExist)) {
      idle(now, r.Events);  // gone since the scan
    } else {
      r.Error = fd.error();
    }
    return r;
  }
  auto st = statFd(fd->get(), path);
  if (!st) {
    r.Error = st.error();
    return r;
  }
  if (idOf(*st) != found->id || !S_ISREG(st->st_mode)) {
    // Renamed or replaced between the scan and the open: not the file that was chosen. The next poll
    // looks again.
    idle(now, r.Events);
    return r;
  }

  if (open_) {
    r.Events.push_back(Event{KindEnd, cur_->path, offset_, {}, now, cur_->id});
    open_ = false;
  }
  auto h = std::make_unique<Handle>();
  h->fd = std::move(*fd);
  h->path = path.string();
  h->id = found->id;
  h->size = static_cast<int64_t>(st->st_size);
  h->mtime = mtimeOf(*st);
  int64_t start = 0;
  if (!was_started) {
    start = h->size;  // the first file a fresh watcher sees: its existing bytes are passed over
  } else if (auto it = read_to_.find(h->id); it != read_to_.end() && it->second <= h->size) {
    start = it->second;  // read before: continue where reading stopped
  }
  retire();
  take(std::move(h), start);
  if (offset_ < cur_->size) {
    r.Error = read(now, r.Events);
  } else {
    idle(now, r.Events);
  }
  return r;
}

void Watcher::retire() {
  if (!cur_) return;
  read_to_[cur_->id] = std::min(offset_, cur_->size);
  retired_ = std::move(cur_);
}

void Watcher::take(std::unique_ptr<Handle> h, int64_t offset) {
  cur_ = std::move(h);
  offset_ = offset;
  seen_size_ = offset;
  segments_.clear();
  segment_begun_ = false;
  noteSize(cur_->size, cur_->mtime);
}

void Watcher::noteSize(int64_t size, base::Time mtime) {
  if (size < seen_size_) {
    // Shrunk, though not below the read position: forget what lay past the new end.
    while (!segments_.empty() && segments_.back().end > size) {
      if (segments_.size() > 1 && segments_[segments_.size() - 2].end >= size) {
        segments_.pop_back();
      } else {
        segments_.back().end = size;
        break;
      }
    }
    seen_size_ = size;
    return;
  }
  if (size == seen_size_) return;
  if (!segments_.empty() && mtime.Sub(segments_.back().last) <= o_.NewReportIdle) {
    segments_.back().end = size;
    segments_.back().last = std::max(segments_.back().last, mtime);
  } else {
    segments_.push_back(Segment{size, mtime, mtime});
  }
  seen_size_ = size;
}

void Watcher::idle(base::Time now, std::vector<Event>& out) {
  if (!open_ || !cur_) return;
  if (now.Sub(last_append_) >= o_.CompleteIdle) {
    out.push_back(Event{KindEnd, cur_->path, offset_, {}, now, cur_->id});
    open_ = false;
  }
}

std::optional<base::Error> Watcher::read(base::Time now, std::vector<Event>& out) {
  while (!segments_.empty() && segments_.front().end <= offset_) {
    segments_.erase(segments_.begin());
    segment_begun_ = false;
  }
  if (segments_.empty()) segments_.push_back(Segment{cur_->size, cur_->mtime, cur_->mtime});
  const Segment seg = segments_.front();

  const int64_t want = std::min({o_.ReadChunk, cur_->size - offset_, seg.end - offset_});
  ReadOutcome got = readAt(cur_->fd.get(), cur_->path, offset_, want);
  if (got.data.empty()) {
    if (got.err != 0) return base::Wrapf(causeOf(got.err), "read {} at {}", cur_->path, offset_);
    idle(now, out);
    return std::nullopt;
  }

  if (open_ && !segment_begun_ && seg.first.Sub(last_write_) > o_.NewReportIdle) {
    out.push_back(Event{KindEnd, cur_->path, offset_, {}, now, cur_->id});
    open_ = false;
  }
  if (!open_) {
    out.push_back(Event{KindStart, cur_->path, offset_, {}, now, cur_->id});
    open_ = true;
  }
  const int64_t n = static_cast<int64_t>(got.data.size());
  out.push_back(Event{KindAppend, cur_->path, offset_, std::move(got.data), now, cur_->id});
  offset_ += n;
  last_append_ = now;
  if (offset_ >= seg.end) {
    last_write_ = seg.last;
    segments_.erase(segments_.begin());
    segment_begun_ = false;
  } else {
    last_write_ = seg.first;
    segment_begun_ = true;
  }
  return std::nullopt;
}

base::Status Watcher::Resume(const std::filesystem::path& path, int64_t offset, base::Time last_append,
                             FileID expect) {
  if (offset < 0) return base::Fail("resume {}: negative offset {}", path.string(), offset);
  auto fd = openFile(path);
  if (!fd) return base::Fail(base::Wrapf(fd.error(), "resume {}", path.string()));
  auto st = statFd(fd->get(), path);
  if (!st) return base::Fail(base::Wrapf(st.error(), "resume {}", path.string()));
  if (!S_ISREG(st->st_mode)) return base::Fail("resume {}: not a regular file", path.string());
  const FileID id = idOf(*st);
  if (!expect.IsZero() && id != expect) {
    return base::Fail("resume {}: the file is no longer the one that was read", path.string());
  }
  const int64_t size = static_cast<int64_t>(st->st_size);
  if (size < offset) {
    return base::Fail("resume {}: the file is {} bytes, shorter than the saved offset {}", path.string(), size,
                      offset);
  }
  auto h = std::make_unique<Handle>();
  h->fd = std::move(*fd);
  h->path = path.string();
  h->id = id;
  h->size = size;
  h->mtime = mtimeOf(*st);
  retire();
  started_ = true;
  take(std::move(h), offset);
  open_ = true;
  last_append_ = last_append;
  // The backlog that exists now was written by the file's time; it continues the resumed stretch.
  last_write_ = cur_->mtime;
  return base::Ok();
}

std::optional<Position> Watcher::Current() const {
  if (!cur_) return std::nullopt;
  return Position{cur_->path, cur_->id, offset_, open_};
}

const Watcher::Handle* Watcher::held(FileID file) const {
  if (file.IsZero()) return nullptr;
  if (cur_ && cur_->id == file) return cur_.get();
  if (retired_ && retired_->id == file) return retired_.get();
  return nullptr;
}

namespace {

// Opens `path` and, when `file` is not zero, checks that it is that file.
base::Result<Fd> openChecked(const std::filesystem::path& path, FileID file) {
  auto fd = openFile(path);
  if (!fd) return fd;
  if (file.IsZero()) return fd;
  auto st = statFd(fd->get(), path);
  if (!st) return base::Fail(st.error());
  if (idOf(*st) != file) return base::Fail("read {}: the file is no longer the one that was read", path.string());
  return fd;
}

}  // namespace

base::Result<std::string> Watcher::ReadRange(const std::filesystem::path& path, FileID file, int64_t from,
                                             int64_t to) const {
  if (to < from) return base::Fail("read {}: range {}..{} runs backwards", path.string(), from, to);
  if (const Handle* h = held(file)) return readRangeFd(h->fd.get(), h->path, from, to);
  auto fd = openChecked(path, file);
  if (!fd) return base::Fail(fd.error());
  return readRangeFd(fd->get(), path, from, to);
}

base::Result<std::optional<std::string>> Watcher::LastHeaderBefore(const std::filesystem::path& path, FileID file,
                                                                   int64_t before) const {
  if (const Handle* h = held(file)) return lastHeaderFd(h->fd.get(), h->path, before);
  auto fd = openChecked(path, file);
  if (!fd) return base::Fail(fd.error());
  return lastHeaderFd(fd->get(), path, before);
}

base::Result<std::string> ReadRange(const std::filesystem::path& path, int64_t from, int64_t to) {
  if (to < from) return base::Fail("read {}: range {}..{} runs backwards", path.string(), from, to);
  auto fd = openFile(path);
  if (!fd) return base::Fail(fd.error());
  return readRangeFd(fd->get(), path, from, to);
}

base::Result<std::optional<std::string>> LastHeaderBefore(const std::filesystem::path& path, int64_t before) {
  auto fd = openFile(path);
  if (!fd) return base::Fail(fd.error());
  return lastHeaderFd(fd->get(), path, before);
}

}  // namespace watch
