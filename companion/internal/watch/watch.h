// The log watcher: tails the newest combat log ("WoWCombatLog*.txt") of one game `Logs` folder.
//
// Once per tick its owner calls `Poll(now)`. The watcher looks at the folder, reads at most one chunk
// of new bytes and reports what it saw as a short list of events, always in this order: the end of the
// current stretch of logging (`KindEnd`), the start of a new stretch (`KindStart`), bytes appended to the
// stretch (`KindAppend`). Every byte of a file is reported at most once and, while the file is read,
// never skipped: a read that fails is tried again on the next poll.
//
//   watch::Watcher w = watch::New({.Dir = logs, .NewReportIdle = 30 * base::kMinute,
//                                  .CompleteIdle = 15 * base::kMinute});
//   watch::PollResult r = w.Poll(base::Now());
//   for (watch::Event& ev : r.Events) ...;   // handle the events even when r.Error is set
//
// Which file is read. The newest matching file by modification time wins (equal times: the greater
// path). The first file a fresh watcher sees is read from its end; any file that becomes the newest
// later, a file that replaces the one being read under its name and a file that shrank below the read
// position are read from their first byte, or, for a file this watcher already read, from where it
// stopped reading it. Files are told apart by their (device, inode) identity (`FileID`), not by name:
// a file renamed while it is read is read on under its new name, and a file already read to its end
// that is merely touched (its time changes, its content does not) is not read again.
//
// The watcher holds the file it reads open. Before it ends a stretch because another file became the
// newest (or the file was replaced or deleted), it reads the rest of the old file through that open
// descriptor, one chunk per poll, so a backlog is never dropped. Bytes are only ever read through a
// descriptor whose identity matches what the folder scan saw, so a rename between the scan and the read
// never hands over another file's bytes. The pipeline can read byte ranges and find header lines of the
// same file through `ReadRange` and `LastHeaderBefore` with the file's `FileID`.
//
// Gaps. New data that was written more than `NewReportIdle` after the stretch's previous data ends the
// stretch and starts a new one at the same offset. "Written" is judged from the file's modification
// time as seen by the poll that first noticed the growth (for a backlog that exists when `Resume` is
// called: the file's time at `Resume`), not from when the bytes happen to be polled: a backlog read late
// (after a restart, a slow tick or a sleeping machine) stays in its stretch. A stretch whose last
// appended bytes were polled `CompleteIdle` ago or longer ends on the next poll that reads nothing.
//
// Cost of a poll. The file being read is examined through its descriptor on every poll. The folder is
// listed again only when it changed (a file created, removed or renamed) and every 64 polls; of the
// other logs 48 are examined per poll in turn, so a folder of up to 48 logs is examined whole on every
// poll and a larger one within a few polls (a write to an old log that is not being read can be seen
// that much later). An idle poll over 500 old logs thus makes about 50 system calls, not 1,000.
//
// Threads: a Watcher holds no lock and starts no task. Every member function must be called from one
// task at a time. The free functions `ReadRange` and `LastHeaderBefore` touch no watcher and may be
// called from anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/time.h"

namespace watch {

// The read chunk `New` uses when `Options::ReadChunk` is 0: 1 MiB.
inline constexpr int64_t kDefaultReadChunk = int64_t{1} << 20;

struct Options {
  std::filesystem::path Dir;       // the `Logs` folder to watch
  base::Duration NewReportIdle{};  // data written more than this after the previous data starts a new stretch
  base::Duration CompleteIdle{};   // a stretch with no new data polled for this long ends
  int64_t ReadChunk = 0;           // the most bytes read in one poll; 0 gives kDefaultReadChunk
};

// What an event says.
enum Kind : int {
  KindStart = 0,   // a new stretch of logging begins at Offset of Path
  KindAppend = 1,  // Data was appended at Offset of Path
  KindEnd = 2,     // the current stretch ends; Offset is where reading of it stopped
};

// "start", "append", "end" (for log lines and test messages).
std::string_view String(Kind kind);

// A file's identity, independent of its name. The zero value names no file.
struct FileID {
  uint64_t Device = 0;
  uint64_t Inode = 0;

  bool IsZero() const { return Device == 0 && Inode == 0; }
  bool operator==(const FileID&) const = default;
  auto operator<=>(const FileID&) const = default;
};

// One observation of a poll.
struct Event {
  watch::Kind Kind = KindStart;
  std::string Path;    // the file the event concerns (for KindEnd: the file of the stretch that ends)
  int64_t Offset = 0;  // KindStart: where the stretch begins; KindAppend: where Data begins; KindEnd: the read position
  std::string Data;    // KindAppend only: the appended bytes, at least one
  base::Time At;       // the time given to the poll
  FileID File;         // the identity of Path's file as it was read

  bool operator==(const Event&) const = default;
};

// What one poll yields: its events, in order, and the failure that ended it, if any. The events that
// came before a failure are real (a stretch that was ended stays ended); the bytes that could not be
// read are tried again on the next poll.
struct PollResult {
  std::vector<Event> Events;
  std::optional<base::Error> Error;

  bool ok() const { return !Error.has_value(); }
};

// Where the watcher reads (see Watcher::Current).
struct Position {
  std::string Path;
  FileID File;
  int64_t Offset = 0;  // every byte before it has been reported or passed over
  bool Open = false;   // a stretch is open
};

class Watcher;
Watcher New(Options options);

class Watcher {
 public:
  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();

  const Options& options() const { return o_; }

  // One look at the folder at time `now` (see the header comment). The list is one of: nothing;
  // KindAppend; KindStart, KindAppend; KindEnd, KindStart, KindAppend; KindEnd alone.
  PollResult Poll(base::Time now);

  // Continues an earlier stretch: the file at `path`, read from `offset` on, with the stretch open and
  // `last_append` as the time its last data was polled. When `expect` is not zero the file must still
  // be that file (a report state keeps it), else nothing changes and the resume fails. Fails, changing
  // nothing, when the file cannot be examined or is shorter than `offset`. Produces no event.
  base::Status Resume(const std::filesystem::path& path, int64_t offset, base::Time last_append, FileID expect = {});

  // The file being read, or nullopt before the first file was found.
  std::optional<Position> Current() const;

  // Bytes [from, to) of the file `file`, read through the descriptor the watcher holds for it (the
  // file being read, or the one whose stretch ended last) even when it was renamed or deleted since;
  // otherwise `path` is opened and must be that file. A zero `file` reads `path` as it is.
  base::Result<std::string> ReadRange(const std::filesystem::path& path, FileID file, int64_t from, int64_t to) const;

  // LastHeaderBefore (below) of the file `file`, found the way ReadRange finds it.
  base::Result<std::optional<std::string>> LastHeaderBefore(const std::filesystem::path& path, FileID file,
                                                            int64_t before) const;

 private:
  struct Handle;
  struct Segment;
  struct Listing;
  friend Watcher New(Options options);
  explicit Watcher(Options options);

  void take(std::unique_ptr<Handle> h, int64_t offset);
  void retire();
  void idle(base::Time now, std::vector<Event>& out);
  std::optional<base::Error> read(base::Time now, std::vector<Event>& out);
  void noteSize(int64_t size, base::Time mtime);
  const Handle* held(FileID file) const;

  Options o_;
  bool started_ = false;
  std::unique_ptr<Handle> cur_;      // the file being read (its descriptor, path and last status)
  std::unique_ptr<Handle> retired_;  // the file left last, kept open for ReadRange
  int64_t offset_ = 0;
  bool open_ = false;
  base::Time last_append_;  // when the stretch's last data was polled
  base::Time last_write_;   // when the stretch's last reported bytes were written (file time)
  int64_t seen_size_ = 0;   // the largest size of cur_ noticed so far
  std::vector<Segment> segments_;  // the unread bytes of cur_, cut where a gap lies between writes
  bool segment_begun_ = false;     // the first segment has been partly reported
  std::map<FileID, int64_t> read_to_;  // how far each file this watcher left was read
  std::unique_ptr<Listing> listing_;   // the folder's logs as last examined
};

// Bytes [from, to) of the file at `path`. `to` before `from` fails with "read <path>: range a..b runs
// backwards"; fewer bytes than asked fail with "read <path> at a..b: <cause>". from == to gives "".
base::Result<std::string> ReadRange(const std::filesystem::path& path, int64_t from, int64_t to);

// The last complete log header line ("...  COMBAT_LOG_VERSION,...") that lies before file offset
// `before`, without its line end (a carriage return before the line feed stays), searching at most
// 256 MiB back; nullopt when there is none. Fails when the file cannot be opened or read.
base::Result<std::optional<std::string>> LastHeaderBefore(const std::filesystem::path& path, int64_t before);

// Test seam: when set, the hook is asked before each open, status read and read of a log file ("open",
// "stat", "read") with the file's path; an errno it returns makes that call fail with it. The hook may
// also change the folder (rename a file) to stage a race.
using FaultHook = base::file::FaultHook;
void SetFaultHookForTesting(FaultHook hook);

}  // namespace watch
