/*
 * Plays scripted changes of a log folder against a real watcher in temporary directories and
 * compares the events it reports. File times and poll times are both set by hand as offsets from
 * one fixed instant, so half-hour gaps need no waiting. Most watcher behaviour is written as lists
 * of steps: `run` carries them out in order on one fresh watcher, and `describe` turns the events
 * of a poll into a short line to compare. Failing system calls and a rename in the middle of a
 * poll are staged through the fault hook, which is shared by the whole program and must be cleared
 * after use. The remaining tests cover resuming, byte ranges and the backward header search.
 */
#include "companion/internal/watch/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace watch {
namespace {

namespace fs = std::filesystem;
using base::kHour;
using base::kMinute;
using base::kNanosecond;
using base::kSecond;

// Equals `kDefaultReadChunk`, so with a chunk of 0 a file of 3.5 MiB (3670016 bytes) takes three
// polls of 1048576 bytes and one of 524288. The header search tests also use it to place a header
// across the start of the last 1 MiB.
constexpr int64_t kMiB = int64_t{1} << 20;
// 2026-01-01T00:00:00Z; every time in these tests is an offset from it.
constexpr base::Time kT0 = base::Time::FromUnixNanos(1767225600LL * 1'000'000'000LL);

// Owns one fresh directory for the length of a test. The tests declare it before the watcher, so
// the watcher is destroyed, and its descriptors closed, before the directory is removed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "watch-test-XXXXXX").string();
    // `mkdtemp` writes the final name over the X characters in place, which is why it gets the
    // string's own mutable buffer. A constructor cannot use the ASSERT macros, as they return a
    // value from the function, so a failure aborts.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// "a" -> "WoWCombatLog-a.txt"; a name holding a "." is taken as it is.
std::string logName(const std::string& s) {
  return s.find('.') == std::string::npos ? "WoWCombatLog-" + s + ".txt" : s;
}

void setTime(const fs::path& p, base::Time t) {
  // Seconds and nanoseconds are split by division and remainder, which gives a valid `tv_nsec`
  // only for times from 1970 on. The nanosecond part matters: the gap tests tell 30 minutes from
  // 30 minutes and one nanosecond.
  const int64_t ns = t.UnixNanos();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  // A failed ASSERT leaves just this helper, not the test that called it; the test is marked as
  // failed but goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

void appendFile(const fs::path& p, const std::string& data, base::Time t) {
  // Creates the file when it is missing and otherwise adds to its end, so writing to a name again
  // keeps its inode. To stage a replacement, a test has to remove the file first.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  // Must come after the write, because the write itself stamps the file with the present time.
  setTime(p, t);
}

// Grows (or shrinks) the file to `size` without writing: the new part is a hole.
void resizeFile(const fs::path& p, int64_t size, base::Time t) {
  // Opened without `O_TRUNC`, so bytes before `size` survive. Growing a file that holds a header
  // keeps the header in front of the hole, and the hole reads as zero bytes.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  setTime(p, t);
}

std::string shortName(const std::string& path) {
  std::string n = fs::path(path).filename().string();
  // 13 is the length of "WoWCombatLog-" and 17 adds the 4 of ".txt": "WoWCombatLog-a.txt" has 18
  // characters, so 1 is kept, "a". "WoWCombatLog.txt" lacks the dash and stays whole.
  if (n.starts_with("WoWCombatLog-") && n.ends_with(".txt")) n = n.substr(13, n.size() - 17);
  return n;
}

// "end a@5, start b@0, append b@0+3".
std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const auto& ev : events) {
    if (!out.empty()) out += ", ";
    out += std::string(String(ev.Kind)) + " " + shortName(ev.Path) + "@" + std::to_string(ev.Offset);
    // The count after "+" is the length of the data, so "append a@4+2" covers bytes 4 and 5 and
    // the next append of that file should begin at 6.
    if (ev.Kind == KindAppend) out += "+" + std::to_string(ev.Data.size());
  }
  return out;
}

// Returns the zero identity when the path cannot be examined. No real event should carry it, so
// comparing it with an event's `File` then gives "different" and not a false match.
FileID idOfPath(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// One line of a scenario. The builder functions below fill it by position, so the order of the
// fields must not change without changing them too; fields a builder leaves out keep their
// defaults.
struct Step {
  // `kGrow` and `kTruncate` do the same thing in `run`, setting the size; the two names just let a
  // scenario say which direction is meant.
  enum Op { kWrite, kGrow, kTouch, kTruncate, kRemove, kRename, kPoll, kResume, kFifo } op;
  std::string file;
  std::string data;     // kWrite: the bytes; kRename: the new name
  int64_t n = 0;        // kGrow, kTruncate: the size; kResume: the offset
  base::Duration at{};  // the file time (kWrite, kGrow, kTouch, kTruncate), the poll's now, Resume's last append
  std::string want;     // kPoll: the events
};

Step W(std::string f, std::string data, base::Duration t) { return {Step::kWrite, std::move(f), std::move(data), 0, t}; }
Step Grow(std::string f, int64_t size, base::Duration t) { return {Step::kGrow, std::move(f), {}, size, t}; }
Step Touch(std::string f, base::Duration t) { return {Step::kTouch, std::move(f), {}, 0, t}; }
Step Trunc(std::string f, int64_t size, base::Duration t) { return {Step::kTruncate, std::move(f), {}, size, t}; }
Step Rm(std::string f) { return {Step::kRemove, std::move(f)}; }
Step Mv(std::string f, std::string to) { return {Step::kRename, std::move(f), std::move(to)}; }
// The wanted text is compared exactly, so an empty string demands that the poll reports nothing at
// all.
Step P(base::Duration now, std::string want) { return {Step::kPoll, {}, {}, 0, now, std::move(want)}; }
// `last` is the time at which the resumed stretch last had data polled, not a file time; the idle
// end counts from it.
Step Res(std::string f, int64_t off, base::Duration last) { return {Step::kResume, std::move(f), {}, off, last}; }
Step Fifo(std::string f) { return {Step::kFifo, std::move(f)}; }

struct Case {
  std::string name;
  // Becomes `Options::ReadChunk`: 0 gives the default of 1 MiB, while 4 lets a file of ten bytes
  // act as a backlog that needs three polls (4, 4 and 2 bytes).
  int64_t chunk = 0;
  std::vector<Step> steps;
};

// Runs the steps; every append's bytes must be the file's bytes at that offset.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  // The two idle limits are fixed for all scenarios: a gap of more than 30 minutes between writes
  // splits a stretch, and 15 minutes without polled data end it. The times in the case table are
  // chosen around these two values.
  Watcher w = New({dir.path(), 30 * kMinute, 15 * kMinute, c.chunk});
  int i = 0;
  for (const auto& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    // Computed for poll steps as well, where `file` is empty and the resulting name is not used.
    const fs::path p = dir.path() / logName(s.file);
    switch (s.op) {
      case Step::kWrite:
        appendFile(p, s.data, kT0.Add(s.at));
        break;
      case Step::kGrow:
      case Step::kTruncate:
        resizeFile(p, s.n, kT0.Add(s.at));
        break;
      case Step::kTouch:
        setTime(p, kT0.Add(s.at));
        break;
      case Step::kRemove:
        ASSERT_TRUE(fs::remove(p));
        break;
      case Step::kRename:
        fs::rename(p, dir.path() / logName(s.data));
        break;
      case Step::kFifo:
        // Opening a fifo for reading normally blocks until a writer appears, so a watcher that
        // took one for a log could hang in `Poll`. No writer ever comes here.
        ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
        break;
      case Step::kResume:
        ASSERT_TRUE(w.Resume(p, s.n, kT0.Add(s.at)).has_value());
        break;
      case Step::kPoll: {
        PollResult r = w.Poll(kT0.Add(s.at));
        ASSERT_TRUE(r.ok()) << r.Error->message();
        EXPECT_EQ(describe(r.Events), s.want);
        for (const auto& ev : r.Events) {
          // Events carry the time given to the poll, even where the bytes were written hours
          // earlier.
          EXPECT_EQ(ev.At, kT0.Add(s.at));
          EXPECT_FALSE(ev.File.IsZero());
          // The path may by now name another file or none. After a removal and a rewrite, the old
          // file's last bytes are still reported under the old path, but reading that path would
          // give the new file's bytes, so the comparison is left out when the identities differ.
          if (ev.Kind != KindAppend || idOfPath(ev.Path) != ev.File) continue;
          // This is the free function, which opens the path anew, so the check does not depend on
          // the watcher's own descriptor or offset.
          auto bytes = ReadRange(ev.Path, ev.Offset, ev.Offset + static_cast<int64_t>(ev.Data.size()));
          ASSERT_TRUE(bytes.has_value());
          // Compared as a plain condition, since a failed EXPECT_EQ would print both strings,
          // which can be 1 MiB long.
          EXPECT_TRUE(*bytes == ev.Data) << "append bytes differ from the file at " << ev.Offset;
        }
        break;
      }
    }
  }
}

// Many cases open with `P(0 * s, "")` on an empty folder. That poll uses up the rule that a fresh
// watcher starts at the end of the first file it sees, so a file written afterwards is reported
// from 0. Where a file exists before the first poll, reading starts at its size instead: "x" is
// passed over and "yy" then gives "start a@1, append a@1+2".
TEST(Watcher, Edges) {
  const auto s = kSecond;
  // Worked example, the gap inside a backlog with a chunk of 4: ten bytes are written at 1 s and
  // the first poll takes 0 to 4. "XYZ" is written at one hour, so a cut lies at offset 10. The
  // next polls take 4 to 8 and then just 8 to 10, though the chunk had room for two more bytes;
  // the poll after that ends the stretch at 10 and opens a new one there. Without the gap, in the
  // stalled tick case, the last read crosses offset 10 and takes "89xy" in one piece.
  const std::vector<Case> cases = {
      {"first file of a fresh watcher is read from its end",
       0,
       {Grow("a", 100'000'000, 0 * s), P(1 * s, ""), W("a", "xyz", 2 * s),
        P(2 * s, "start a@100000000, append a@100000000+3"), P(3 * s, "")}},
      {"a file that appears after a poll found none is read from 0",
       0,
       {P(0 * s, ""), W("a", "hello", 1 * s), P(1 * s, "start a@0, append a@0+5")}},
      {"a newer file ends the stretch and is read from 0",
       0,
       {W("a", "x", 0 * s), P(0 * s, ""), W("a", "yy", 1 * s), P(1 * s, "start a@1, append a@1+2"),
        W("b", "zzz", 2 * s), P(2 * s, "end a@3, start b@0, append b@0+3")}},
      {"equal times go to the greater path",
       0,
       {P(0 * s, ""), W("a", "1", 1 * s), W("b", "22", 1 * s), P(1 * s, "start b@0, append b@0+2")}},
      {"a size equal to the offset is no change",
       0,
       {W("a", "abc", 0 * s), P(0 * s, ""), Touch("a", 5 * s), P(5 * s, ""), W("a", "d", 6 * s),
        P(6 * s, "start a@3, append a@3+1"), Touch("a", 7 * s), P(7 * s, "")}},
      {"a file shrunk below the offset ends the stretch and is read from 0",
       0,
       {P(0 * s, ""), W("a", "0123456789", 1 * s), P(1 * s, "start a@0, append a@0+10"), Trunc("a", 4, 2 * s),
        P(2 * s, "end a@10, start a@0, append a@0+4")}},
      {"a file replaced under its name is read from 0",
       0,
       {P(0 * s, ""), W("a", "old!", 1 * s), P(1 * s, "start a@0, append a@0+4"), Rm("a"), W("a", "new", 2 * s),
        P(2 * s, "end a@4, start a@0, append a@0+3")}},
      {"a file renamed while read is read on, not again from 0",
       0,
       {P(0 * s, ""), W("a", "abcd", 1 * s), P(1 * s, "start a@0, append a@0+4"), Mv("a", "c"),
        W("c", "ef", 2 * s), P(2 * s, "append c@4+2"), P(3 * s, "")}},
      {"the idle end: one tick before nothing, at the boundary the end",
       0,
       {P(0 * s, ""), W("a", "abc", 1 * s), P(1 * s, "start a@0, append a@0+3"),
        P(1 * s + 15 * kMinute - kNanosecond, ""), P(1 * s + 15 * kMinute, "end a@3"),
        P(1 * s + 16 * kMinute, "")}},
      {"the idle end one tick after the boundary",
       0,
       {P(0 * s, ""), W("a", "abc", 1 * s), P(1 * s, "start a@0, append a@0+3"),
        P(1 * s + 15 * kMinute + kNanosecond, "end a@3"), W("a", "d", 20 * kMinute),
        P(20 * kMinute, "start a@3, append a@3+1")}},
      {"data written exactly 30 minutes after the last continues the stretch",
       0,
       {P(0 * s, ""), W("a", "abc", 1 * s), P(1 * s, "start a@0, append a@0+3"), W("a", "d", 1 * s + 30 * kMinute),
        P(1 * s + 30 * kMinute, "append a@3+1")}},
      {"data written 30 minutes and a nanosecond later starts a new stretch at the same offset",
       0,
       {P(0 * s, ""), W("a", "abc", 1 * s), P(1 * s, "start a@0, append a@0+3"),
        W("a", "d", 1 * s + 30 * kMinute + kNanosecond),
        P(1 * s + 30 * kMinute + kNanosecond, "end a@3, start a@3, append a@3+1")}},
      {"a 3.5 MiB backlog is read one chunk per poll",
       0,
       {P(0 * s, ""), Grow("a", 3 * kMiB + kMiB / 2, 1 * s), P(1 * s, "start a@0, append a@0+1048576"),
        P(2 * s, "append a@1048576+1048576"), P(3 * s, "append a@2097152+1048576"),
        P(4 * s, "append a@3145728+524288"), P(5 * s, "")}},
      {"the file read is deleted while an older log remains: the older one is read from 0",
       0,
       {W("a", "old", 0 * s - kHour), W("b", "cur", 0 * s), P(0 * s, ""), W("b", "x", 1 * s),
        P(1 * s, "start b@3, append b@3+1"), Rm("b"), P(2 * s, "end b@4, start a@0, append a@0+3")}},
      {"an emptied folder ends the stretch only when idle",
       0,
       {P(0 * s, ""), W("a", "abc", 1 * s), P(1 * s, "start a@0, append a@0+3"), Rm("a"), P(2 * s, ""),
        P(1 * s + 15 * kMinute, "end a@3"), P(1 * s + 20 * kMinute, "")}},
      // Mended: the unread rest of the old file is read before its stretch ends.
      {"a newer file waits until the old file's backlog is read",
       4,
       {P(0 * s, ""), W("a", "0123456789", 1 * s), P(1 * s, "start a@0, append a@0+4"), W("b", "bb", 2 * s),
        P(2 * s, "append a@4+4"), P(3 * s, "append a@8+2"), P(4 * s, "end a@10, start b@0, append b@0+2")}},
      {"a replaced file's unread rest is read through the open descriptor first",
       4,
       {P(0 * s, ""), W("a", "012345", 1 * s), P(1 * s, "start a@0, append a@0+4"), Rm("a"), W("a", "new", 2 * s),
        P(2 * s, "append a@4+2"), P(3 * s, "end a@6, start a@0, append a@0+3")}},
      {"a resumed file behind a newer one is read to its end before it ends",
       0,
       {W("a", "0123456789", 0 * s), W("b", "bb", 1 * s), Res("a", 2, 0 * s), P(2 * s, "append a@2+8"),
        P(3 * s, "end a@10, start b@0, append b@0+2")}},
      // Mended: the gap is judged by when the bytes were written.
      {"a backlog that existed at Resume continues the stretch however late it is polled",
       0,
       {W("a", "0123456789", 0 * s), Res("a", 2, 0 * s), P(2 * kHour, "append a@2+8"), P(2 * kHour + s, ""),
        W("a", "new", 2 * kHour + 2 * s), P(2 * kHour + 2 * s, "end a@10, start a@10, append a@10+3")}},
      {"a backlog noticed in time stays in its stretch when a stalled tick reads it late",
       4,
       {P(0 * s, ""), W("a", "0123456789", 1 * s), P(1 * s, "start a@0, append a@0+4"), P(2 * kHour, "append a@4+4"),
        W("a", "xy", 2 * s), P(3 * kHour, "append a@8+4")}},
      {"growth during a stalled tick is judged by its file time",
       0,
       {P(0 * s, ""), W("a", "abc", 1 * s), P(1 * s, "start a@0, append a@0+3"), W("a", "de", 10 * kMinute),
        P(3 * kHour, "append a@3+2")}},
      {"a gap inside a backlog read late still ends the stretch where it lies",
       4,
       {P(0 * s, ""), W("a", "0123456789", 1 * s), P(1 * s, "start a@0, append a@0+4"), W("a", "XYZ", kHour),
        P(kHour, "append a@4+4"), P(kHour + s, "append a@8+2"), P(kHour + 2 * s, "end a@10, start a@10, append a@10+3")}},
      // Mended: how far each file was read is remembered.
      {"a touched old log is not read again and the current stretch goes on",
       0,
       {P(0 * s, ""), W("a", "aa", 1 * s), P(1 * s, "start a@0, append a@0+2"), W("b", "bbb", 2 * s),
        P(2 * s, "end a@2, start b@0, append b@0+3"), Touch("a", 10 * s), P(10 * s, ""), W("b", "c", 11 * s),
        P(11 * s, "append b@3+1")}},
      {"an old log that grows again is read on from where it was left",
       0,
       {P(0 * s, ""), W("a", "aa", 1 * s), P(1 * s, "start a@0, append a@0+2"), W("b", "bbb", 2 * s),
        P(2 * s, "end a@2, start b@0, append b@0+3"), W("a", "zz", 5 * s), P(5 * s, "end b@3, start a@2, append a@2+2"),
        W("b", "q", 6 * s), P(6 * s, "end a@4, start b@3, append b@3+1")}},
      {"a fifo under a log's name is skipped",
       0,
       {P(0 * s, ""), W("a", "abc", 1 * s), Fifo("z"), P(1 * s, "start a@0, append a@0+3")}},
      {"files that do not match the pattern are ignored",
       0,
       {P(0 * s, ""), W("WoWCombatLog.log", "x", 1 * s), W("wowcombatlog-a.txt", "x", 1 * s), P(1 * s, ""),
        W("WoWCombatLog.txt", "ok", 1 * s), P(1 * s, "start WoWCombatLog.txt@0, append WoWCombatLog.txt@0+2")}},
  };
  // Each case gets its own folder and watcher, and a failed ASSERT leaves `run` alone, so the
  // cases after it are still tried.
  for (const auto& c : cases) run(c);
}

// A folder whose entries have not changed is not listed again; its old logs are examined in turn.
TEST(Watcher, LargeFolderBetweenListings) {
  TempDir dir;
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%03d", i);
    // The times rise with the number: "000" is 100 hours before `kT0` and "099" one hour before
    // it. So "099" is the newest file and the one the first poll picks.
    appendFile(dir.path() / logName(name), "x", kT0.Add(-kHour * (100 - i)));
  }
  // Creating the files has just stamped the folder with the present time. This has to come after
  // the loop, or the next creation would overwrite it.
  setTime(dir.path(), base::Now().Add(-kHour));  // an unchanged folder, trusted between listings
  Watcher w = New({dir.path(), 30 * kMinute, 15 * kMinute, 0});
  ASSERT_EQ(describe(w.Poll(kT0).Events), "");
  appendFile(dir.path() / logName("099"), "ab", kT0.Add(kSecond));
  // The first poll took "099" at its end, after the single "x", hence the start at offset 1.
  ASSERT_EQ(describe(w.Poll(kT0.Add(kSecond)).Events), "start 099@1, append 099@1+2");

  // A write to an old log changes no entry of the folder: it is seen within ceil(100 / 48) polls.
  appendFile(dir.path() / logName("000"), "zz", kT0.Add(2 * kSecond));
  // The loop stops at the first poll that reports something, and gives up after three, made at 2,
  // 3 and 4 seconds. Which of them sees the write depends on where the turn through the old logs
  // stands.
  std::string seen;
  int polls = 0;
  while (seen.empty() && polls < 3) seen = describe(w.Poll(kT0.Add((2 + polls++) * kSecond)).Events);
  // "000" is read from 0, not from its old size 1, because this watcher had not read it before:
  // the "x" and "zz" make 3 bytes.
  EXPECT_EQ(seen, "end 099@3, start 000@0, append 000@0+3");

  // A new file changes the folder and is seen at once.
  appendFile(dir.path() / logName("new"), "n", kT0.Add(10 * kSecond));
  EXPECT_EQ(describe(w.Poll(kT0.Add(10 * kSecond)).Events), "end 000@3, start new@0, append new@0+1");
}

// A `Logs` folder that does not exist counts as an empty one and is no error. The last check also
// shows that `options()` returns the chunk size after the 0 has been replaced by the default.
TEST(Watcher, MissingFolderIsEmpty) {
  Watcher w = New({"/nonexistent/watch-test", 30 * kMinute, 15 * kMinute, 0});
  PollResult r = w.Poll(kT0);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.Events.empty());
  EXPECT_EQ(w.options().ReadChunk, kDefaultReadChunk);
}

class FaultTest : public ::testing::Test {
 protected:
  // The hook is set for the program and not for one watcher, and some hooks hold references to a
  // test's local variables. Clearing it here also covers a test that an ASSERT left early.
  void TearDown() override { SetFaultHookForTesting(nullptr); }
};

TEST_F(FaultTest, ReadFailureIsRetriedNotSkipped) {
  TempDir dir;
  const fs::path a = dir.path() / logName("a");
  const fs::path b = dir.path() / logName("b");
  Watcher w = New({dir.path(), 30 * kMinute, 15 * kMinute, 4});
  // Polls the empty folder first, so that the file written next is read from byte 0.
  ASSERT_TRUE(w.Poll(kT0).ok());
  appendFile(a, "0123456789", kT0.Add(kSecond));

  // Captured by reference, so setting it to 1 again later arms one more failure without installing
  // a new hook.
  int failures = 1;
  SetFaultHookForTesting([&](std::string_view op, const fs::path&) -> std::optional<int> {
    // Lets "open" and "stat" through, so the watcher gets as far as choosing the file and fails at
    // its bytes.
    if (op == "read" && failures > 0) {
      --failures;
      return EIO;
    }
    return std::nullopt;
  });
  // The first read fails: no event (a start without bytes is not reported), the offset stays.
  PollResult r = w.Poll(kT0.Add(kSecond));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Error->message(), "read " + a.string() + " at 0: Input/output error");
  EXPECT_EQ(describe(r.Events), "");
  r = w.Poll(kT0.Add(2 * kSecond));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(describe(r.Events), "start a@0, append a@0+4");
  EXPECT_EQ(r.Events[1].Data, "0123");

  // A failure in the middle of a stretch.
  failures = 1;
  // Offset 4 must survive this failure: the next poll has to return "4567", neither "0123" again
  // nor "89".
  r = w.Poll(kT0.Add(3 * kSecond));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(describe(r.Events), "");
  r = w.Poll(kT0.Add(4 * kSecond));
  EXPECT_EQ(describe(r.Events), "append a@4+4");
  EXPECT_EQ(r.Events[0].Data, "4567");
  r = w.Poll(kT0.Add(5 * kSecond));
  EXPECT_EQ(describe(r.Events), "append a@8+2");

  // A failure after a change of file returns the end that came before it; the new file is then read
  // from its first byte.
  appendFile(b, "bbb", kT0.Add(6 * kSecond));
  failures = 1;
  // File a was read to its end at 10, so its stretch can end at once, before the read of b fails.
  // The following poll reports the start of b without a second end.
  r = w.Poll(kT0.Add(6 * kSecond));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(describe(r.Events), "end a@10");
  r = w.Poll(kT0.Add(7 * kSecond));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(describe(r.Events), "start b@0, append b@0+3");
}

TEST_F(FaultTest, OpenAndStatFailures) {
  TempDir dir;
  const fs::path a = dir.path() / logName("a");
  Watcher w = New({dir.path(), 30 * kMinute, 15 * kMinute, 0});
  ASSERT_TRUE(w.Poll(kT0).ok());
  appendFile(a, "abc", kT0.Add(kSecond));
  SetFaultHookForTesting([](std::string_view op, const fs::path&) -> std::optional<int> {
    // The type is spelled out because `EACCES` is a plain int and `std::nullopt` has a type of its
    // own; the two branches would otherwise have no common type.
    return op == "open" ? std::optional<int>(EACCES) : std::nullopt;
  });
  PollResult r = w.Poll(kT0.Add(kSecond));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Error->message(), "open " + a.string() + ": Permission denied");
  // Gone between the scan and the open: no failure.
  SetFaultHookForTesting([](std::string_view op, const fs::path&) -> std::optional<int> {
    return op == "open" ? std::optional<int>(ENOENT) : std::nullopt;
  });
  // `ENOENT` is treated as a file that vanished, so the poll succeeds with no events, unlike the
  // `EACCES` above.
  r = w.Poll(kT0.Add(kSecond));
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.Events.empty());
  SetFaultHookForTesting(nullptr);
  r = w.Poll(kT0.Add(2 * kSecond));
  // Neither of the two earlier polls may count the file as seen or read, so it still begins at 0.
  EXPECT_EQ(describe(r.Events), "start a@0, append a@0+3");
}

// Mended: a rename between the scan and the open never hands over another file's bytes.
TEST_F(FaultTest, RenameBetweenScanAndOpen) {
  TempDir dir;
  const fs::path b = dir.path() / logName("b");
  // Does not match the log pattern, so the scan ignores this file until it is renamed onto b.
  const fs::path other = dir.path() / "other.log";
  Watcher w = New({dir.path(), 30 * kMinute, 15 * kMinute, 0});
  ASSERT_TRUE(w.Poll(kT0).ok());
  appendFile(b, "real log", kT0.Add(kSecond));
  appendFile(other, "some other file", kT0);
  SetFaultHookForTesting([&](std::string_view op, const fs::path& p) -> std::optional<int> {
    // Runs just before the watcher opens b, after the scan has noted the identity of the real log.
    // The rename removes "other.log", so the `exists` test makes the swap happen once.
    if (op == "open" && p == b && fs::exists(other)) fs::rename(other, b);
    return std::nullopt;
  });
  PollResult r = w.Poll(kT0.Add(kSecond));
  ASSERT_TRUE(r.ok());
  // The opened descriptor has a different identity from the one scanned, so the watcher drops it
  // without reporting bytes or an error.
  EXPECT_EQ(describe(r.Events), "");
  SetFaultHookForTesting(nullptr);
  // The next scan sees what the name now holds, and reads it as that file.
  r = w.Poll(kT0.Add(2 * kSecond));
  // All 15 bytes of the other file are read from 0; its older file time does not matter, as it is
  // the one log left in the folder.
  ASSERT_EQ(describe(r.Events), "start b@0, append b@0+15");
  EXPECT_EQ(r.Events[1].Data, "some other file");
  EXPECT_EQ(r.Events[1].File, idOfPath(b));
}

TEST(Watcher, Resume) {
  TempDir dir;
  const fs::path a = dir.path() / logName("a");
  appendFile(a, "0123456789", kT0);
  const FileID id = idOfPath(a);
  // A row with an empty `error` must succeed. "another file" adds 1 to the inode to make an
  // identity that the path cannot have, while the empty `{}` identity turns that check off.
  struct {
    std::string name;
    fs::path path;
    int64_t offset;
    FileID expect;
    std::string error;  // empty: success
  } cases[] = {
      {"at the end", a, 10, {}, ""},
      {"with its identity", a, 3, id, ""},
      {"shorter than the offset", a, 11, {},
       "resume " + a.string() + ": the file is 10 bytes, shorter than the saved offset 11"},
      {"missing", dir.path() / logName("x"), 0, {},
       "resume " + (dir.path() / logName("x")).string() + ": open " + (dir.path() / logName("x")).string() +
           ": No such file or directory"},
      {"another file", a, 0, FileID{id.Device, id.Inode + 1},
       "resume " + a.string() + ": the file is no longer the one that was read"},
      {"a negative offset", a, -1, {}, "resume " + a.string() + ": negative offset -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watcher per row, so the `Current()` check in the failing rows shows that a refused
    // resume left nothing behind.
    Watcher w = New({dir.path(), 30 * kMinute, 15 * kMinute, 0});
    auto st = w.Resume(c.path, c.offset, kT0, c.expect);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      auto pos = w.Current();
      ASSERT_TRUE(pos.has_value());
      EXPECT_EQ(pos->Offset, c.offset);
      EXPECT_TRUE(pos->Open);
      EXPECT_EQ(pos->File, id);
      // Resumed means started: nothing new, so only the idle check runs.
      EXPECT_EQ(describe(w.Poll(kT0.Add(kSecond)).Events), c.offset == 10 ? "" : "append a@3+7");
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_FALSE(w.Current().has_value());
    }
  }
}

TEST(ReadRange, Table) {
  TempDir dir;
  const fs::path a = dir.path() / logName("a");
  appendFile(a, "0123456789", kT0);
  // In the row 8..12 two of the four bytes exist, yet the call fails: a short read is an error and
  // not a shorter result. The row 4..4 gives an empty string.
  struct {
    int64_t from, to;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {2, 5, "234", true},
      {0, 10, "0123456789", true},
      {4, 4, "", true},
      {5, 4, "read " + a.string() + ": range 5..4 runs backwards", false},
      {8, 12, "read " + a.string() + " at 8..12: unexpected end of file", false},
      {-1, 2, "read " + a.string() + ": range -1..2 starts before the file", false},
  };
  for (const auto& c : cases) {
    auto got = ReadRange(a, c.from, c.to);
    // Has to be an ASSERT: the next line takes the value or the error according to `c.ok`, and
    // taking the wrong one is not allowed.
    ASSERT_EQ(got.has_value(), c.ok) << c.from << ".." << c.to;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
  // Even the empty range 0..0 opens the file, so a missing one is still reported.
  auto missing = ReadRange(dir.path() / "nope.txt", 0, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + (dir.path() / "nope.txt").string() + ": No such file or directory");
}

// The pipeline hashes a fight's range of the file it read, even after the file was renamed or deleted.
TEST(ReadRange, ThroughTheWatchersDescriptor) {
  TempDir dir;
  const fs::path a = dir.path() / logName("a");
  const fs::path b = dir.path() / logName("b");
  Watcher w = New({dir.path(), 30 * kMinute, 15 * kMinute, 0});
  ASSERT_TRUE(w.Poll(kT0).ok());
  // The header takes bytes 0 to 26 and its line feed makes 27, so "fight" lies at 27..32 and the
  // file has 33 bytes. The ranges asked for below rest on this.
  appendFile(a, "hdr  COMBAT_LOG_VERSION,22\nfight\n", kT0.Add(kSecond));
  PollResult r = w.Poll(kT0.Add(kSecond));
  ASSERT_EQ(describe(r.Events), "start a@0, append a@0+33");
  const FileID id = r.Events[0].File;

  // Replaced under its name: the old file is still read through the watcher.
  ASSERT_TRUE(fs::remove(a));
  // The watcher still holds the removed file open, so its inode cannot be given to this new file.
  // That is what keeps the two identities apart under one name.
  appendFile(a, "another file entirely", kT0.Add(2 * kSecond));
  auto got = w.ReadRange(a, id, 27, 32);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "fight");
  auto header = w.LastHeaderBefore(a, id, 33);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->value_or("-"), "hdr  COMBAT_LOG_VERSION,22");

  // The replacement is read next; the old file, left, is still read through its descriptor.
  r = w.Poll(kT0.Add(2 * kSecond));
  // From here on the first file is no longer the one being read but the one left last, and that is
  // the second descriptor the watcher keeps for `ReadRange`.
  ASSERT_EQ(describe(r.Events), "end a@33, start a@0, append a@0+21");
  got = w.ReadRange(a, id, 27, 32);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "fight");
  const FileID id2 = r.Events[1].File;
  EXPECT_NE(id2, id);

  appendFile(b, "b", kT0.Add(3 * kSecond));
  // Leaving the replacement for b makes it the file left last, which pushes out the first file;
  // its descriptor is given up.
  r = w.Poll(kT0.Add(3 * kSecond));
  ASSERT_EQ(describe(r.Events), "end a@21, start b@0, append b@0+1");
  // The first file is held no more: the path is opened and must still be that file.
  got = w.ReadRange(a, id, 27, 32);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read " + a.string() + ": the file is no longer the one that was read");
  got = w.ReadRange(a, id2, 0, 7);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "another");
  auto pos = w.Current();
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->Path, b.string());
  EXPECT_EQ(pos->Offset, 1);
}

// Headers are looked for backwards from `before`, and a header counts when its line feed also lies
// before that offset. `h1` and `h2` differ in hour and last digit, so a result shows which of them
// was found.
TEST(LastHeaderBefore, Table) {
  TempDir dir;
  const std::string h1 = "1/2/2026 20:00:00.000-0  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1";
  const std::string h2 = "1/2/2026 21:00:00.000-0  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,0";
  const std::string line = "1/2/2026 20:00:01.000-0  SPELL_CAST_START,Player-1,\"Ann\",0x511\n";
  // A file whose last 1 MiB begins `cut` bytes into h2 (the marker starts at byte 23 of a header).
  auto straddle = [&](size_t cut) {
    // An earlier header is put in front on purpose: a search that misses the cut one would return
    // `h1`, and the comparison would show it.
    std::string c = line + h1 + "\n" + std::string(1000, 'y') + "\n";
    const size_t at = c.size();
    c += h2 + "\n";
    // The last 1 MiB then starts at `at + cut`. With cut 10 it starts inside the timestamp and
    // holds the whole marker; with 30 it starts 7 bytes into the marker; with `h2.size()` it
    // starts at the line feed of `h2`, and the header itself lies wholly before it.
    const size_t size = at + cut + static_cast<size_t>(kMiB);
    c += std::string(size - c.size() - 1, 'x') + "\n";
    return c;
  };
  struct {
    std::string name;
    std::string content;
    int64_t before;  // -1: the end of the content
    std::optional<std::string> want;
  } cases[] = {
      {"the header on the first line", h1 + "\n" + line + line, -1, h1},
      {"the last of two headers", h1 + "\n" + line + h2 + "\n" + line, -1, h2},
      {"an unterminated header is passed for the one before", h1 + "\n" + line + h2, -1, h1},
      {"a header ending at the offset is not terminated before it", h1 + "\n" + line + h2 + "\n", -2, h1},
      {"CRLF lines keep the carriage return", h1 + "\r\n" + line, -1, h1 + "\r"},
      {"no header", line + line, -1, std::nullopt},
      {"offset 0 is never searched", h1 + "\n", 0, std::nullopt},
      {"a header cut before its marker by a chunk boundary", straddle(10), -1, h2},
      {"a header cut inside its marker by a chunk boundary", straddle(30), -1, h2},
      {"a header whose line end lies past the boundary", straddle(h2.size()), -1, h2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / "h.txt";
    // `appendFile` adds to an existing file, so without the removal the headers of earlier rows
    // would still be found.
    fs::remove(p);
    appendFile(p, c.content, kT0);
    const int64_t size = static_cast<int64_t>(c.content.size());
    // -2 stands for one byte before the end, which leaves the final line feed out of the search:
    // `h2` then counts as unterminated and `h1` is returned.
    const int64_t before = c.before == -1 ? size : c.before == -2 ? size - 1 : c.before;
    auto got = LastHeaderBefore(p, before);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The header line has 47 bytes with its line feed, so the file is 268435503 bytes long. Searching
// 268435456 bytes back from the end stops at offset 47, just after the header. Searching from
// offset 268435456 reaches 0 and finds it.
TEST(LastHeaderBefore, ReachAndFailures) {
  TempDir dir;
  const fs::path p = dir.path() / "far.txt";
  const std::string h = "1/2/2026 20:00:00.000-0  COMBAT_LOG_VERSION,22\n";
  appendFile(p, h, kT0);
  // A hole of 256 MiB and a few bytes: the header lies beyond the reach.
  resizeFile(p, static_cast<int64_t>(h.size()) + (int64_t{256} << 20), kT0);
  const int64_t size = static_cast<int64_t>(fs::file_size(p));
  auto got = LastHeaderBefore(p, size);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
  // Just inside the reach it is found.
  got = LastHeaderBefore(p, int64_t{256} << 20);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, h.substr(0, h.size() - 1));

  // An offset past the end is an error and does not mean "no header": the last 1 MiB before it is
  // read first, and that read runs into the end of the file 10 bytes early.
  auto past = LastHeaderBefore(p, size + 10);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "read " + p.string() + " at " + std::to_string(size + 10 - kMiB) + ".." +
                                        std::to_string(size + 10) + ": unexpected end of file");
  auto missing = LastHeaderBefore(dir.path() / "none.txt", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("open "));
}

}  // namespace
}  // namespace watch
