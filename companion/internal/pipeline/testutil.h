// Test support for the pipeline: a folder with a growing combat log, the real queue and state folders,
// a fake clock, and a reader of what the queue holds.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/testing/testdata.h"
#include "base/time.h"
#include "companion/internal/client/client.h"
#include "companion/internal/pipeline/pipeline.h"
#include "companion/internal/queue/queue.h"
#include "companion/internal/state/state.h"
#include "companion/internal/watch/watch.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/session/session.h"

namespace pipeline::testing {

// A fresh folder under the system's temporary folder (the caller removes it).
inline std::filesystem::path TempDir(const std::string& name) {
  std::filesystem::path d = std::filesystem::temp_directory_path() /
                            ("lw-pipeline-" + name + "-" + std::to_string(::getpid()) + "-" + base::crypto::RandomHex(4));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// A real log from the shared test data, by file name; nullopt (the test skips) when absent.
inline std::optional<std::string> RealLog(std::string_view name) {
  auto dir = base::testing::RealLogsDir();
  if (!dir) return std::nullopt;
  std::string text = base::testing::ReadFile(*dir / std::string(name));
  if (text.empty()) return std::nullopt;
  return text;
}

// A combat log that grows: the bytes of `source` appended in pieces, each piece stamped with the
// given modification time so the watcher sees writes at the test's clock.
class GrowingLog {
 public:
  GrowingLog(std::filesystem::path path, std::string source) : path_(std::move(path)), source_(std::move(source)) {}

  const std::filesystem::path& path() const { return path_; }
  const std::string& source() const { return source_; }
  int64_t written() const { return pos_; }
  bool done() const { return pos_ >= int64_t(source_.size()); }

  // Appends the next `n` bytes (fewer at the end).
  void Append(int64_t n, base::Time mtime) {
    n = std::min<int64_t>(n, int64_t(source_.size()) - pos_);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    const char* p = source_.data() + pos_;
    int64_t left = n;
    while (left > 0) {
      ssize_t w = ::write(fd, p, size_t(left));
      ASSERT_GT(w, 0);
      p += w;
      left -= w;
    }
    ::close(fd);
    pos_ += n;
    Touch(mtime);
  }
  void AppendAll(base::Time mtime) { Append(int64_t(source_.size()) - pos_, mtime); }
  // Counts the next `n` bytes as written (the file got them another way).
  void Skip(int64_t n) { pos_ = std::min<int64_t>(pos_ + n, int64_t(source_.size())); }
  void Touch(base::Time mtime) const {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = mtime.UnixNanos() / 1'000'000'000;
    ts[0].tv_nsec = ts[1].tv_nsec = mtime.UnixNanos() % 1'000'000'000;
    ::utimensat(AT_FDCWD, path_.c_str(), ts, 0);
  }

 private:
  std::filesystem::path path_;
  std::string source_;
  int64_t pos_ = 0;
};

// One queue item as stored: its record and its body.
struct Stored {
  queue::Item Item;
  std::string Body;
};

// Every item in the queue folder, in sequence order, read straight from the files.
inline std::vector<Stored> ReadQueue(const std::filesystem::path& dir) {
  std::vector<Stored> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const auto p = e.path();
    if (p.extension() != ".json" || p.filename().string().starts_with(".")) continue;
    auto j = nlohmann::json::parse(base::testing::ReadFile(p), nullptr, false);
    if (!j.is_object()) continue;
    Stored s;
    s.Item.Seq = j.value("seq", int64_t(0));
    s.Item.Kind = j.value("kind", "");
    s.Item.ReportKey = j.value("report_key", "");
    s.Item.FightIndex = j.value("fight_index", 0);
    s.Item.Offset = j.value("offset", int64_t(0));
    s.Item.SHA256 = j.value("sha256", "");
    s.Item.ContentType = j.value("content_type", "");
    auto body = p;
    body.replace_extension(".bin");
    s.Body = base::testing::ReadFile(body);
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) { return a.Item.Seq < b.Item.Seq; });
  return out;
}

inline std::string Decompress(const std::string& frame) {
  unsigned long long n = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN) return "<bad frame>";
  std::string out(size_t(n), '\0');
  size_t r = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(r)) return "<bad frame>";
  out.resize(r);
  return out;
}

// What one report left in the queue, merged over every run: each item by its place, repeats checked
// to be byte-identical.
struct Merged {
  std::map<int64_t, std::string> Raw;     // chunk offset -> decompressed bytes
  std::map<int64_t, std::string> Fights;  // fight index -> bundle
  std::vector<int64_t> FightOrder;        // fight indexes in the order they were first queued
  std::optional<std::string> Complete;
  int64_t CompleteSeq = 0;
  int64_t LastOtherSeq = 0;  // the last first-time raw or fight item
  int Repeats = 0;
};

inline Merged Merge(const std::vector<Stored>& items, const std::string& key) {
  Merged m;
  std::map<int64_t, std::string> raw_frames;
  for (const Stored& s : items) {
    if (s.Item.ReportKey != key) continue;
    if (s.Item.Kind == queue::kRaw) {
      std::string bytes = Decompress(s.Body);
      EXPECT_EQ(s.Item.SHA256, base::crypto::Sha256Hex(bytes)) << "raw chunk at " << s.Item.Offset;
      auto [it, fresh] = m.Raw.emplace(s.Item.Offset, bytes);
      if (!fresh) {
        ++m.Repeats;
        EXPECT_EQ(raw_frames[s.Item.Offset], s.Body) << "a raw chunk queued again differs, offset " << s.Item.Offset;
      } else {
        raw_frames[s.Item.Offset] = s.Body;
        m.LastOtherSeq = s.Item.Seq;
      }
    } else if (s.Item.Kind == queue::kFight) {
      auto [it, fresh] = m.Fights.emplace(s.Item.FightIndex, s.Body);
      if (!fresh) {
        ++m.Repeats;
        EXPECT_EQ(it->second, s.Body) << "fight " << s.Item.FightIndex << " queued again differs";
      } else {
        m.FightOrder.push_back(s.Item.FightIndex);
        m.LastOtherSeq = s.Item.Seq;
      }
    } else if (s.Item.Kind == queue::kComplete) {
      if (m.Complete) {
        ++m.Repeats;
        EXPECT_EQ(*m.Complete, s.Body) << "the completion queued again differs";
      } else {
        m.Complete = s.Body;
        m.CompleteSeq = s.Item.Seq;
      }
    }
  }
  return m;
}

// Checks that the merged raw chunks are contiguous, begin at multiples of `chunk` and hold exactly
// `expect` (the log's bytes from the report's start offset).
inline void ExpectRaw(const Merged& m, const std::string& expect, int64_t chunk) {
  std::string joined;
  int64_t next = 0;
  for (const auto& [off, bytes] : m.Raw) {
    EXPECT_EQ(off, next) << "raw chunks are not contiguous";
    EXPECT_EQ(off % chunk, 0) << "a raw chunk begins off the chunk grid";
    if (off + int64_t(bytes.size()) < int64_t(expect.size())) {
      EXPECT_EQ(int64_t(bytes.size()), chunk) << "a raw chunk before the last is not full, offset " << off;
    }
    joined += bytes;
    next = off + int64_t(bytes.size());
  }
  EXPECT_EQ(joined.size(), expect.size());
  EXPECT_TRUE(joined == expect) << "the raw chunks do not reassemble the log";
}

inline void ExpectFights(const Merged& m, size_t n) {
  ASSERT_EQ(m.Fights.size(), n);
  for (size_t i = 0; i < m.FightOrder.size(); ++i) EXPECT_EQ(m.FightOrder[i], int64_t(i + 1));
}

inline int64_t FinalOffset(const Merged& m) {
  if (!m.Complete) return -1;
  auto j = nlohmann::json::parse(*m.Complete, nullptr, false);
  return j.is_object() ? j.value("final_offset", int64_t(-1)) : -1;
}

// The clock the rigs start at; year-less timestamps take their year from it.
inline base::Time RigStart() { return *base::Time::FromCivil({.year = 2026, .month = 6, .day = 11, .hour = 20}, 0); }

// A pipeline over a temporary folder: "logs" (watched), "queue", "state"; a fake clock.
struct Rig {
  base::testing::ScratchDir dir;
  std::filesystem::path root;
  std::filesystem::path logs, queue_dir, state_dir;
  base::Time now = RigStart();
  std::unique_ptr<client::Client> api;
  std::shared_ptr<base::log::MemorySink> sink = std::make_shared<base::log::MemorySink>();
  std::unique_ptr<Pipeline> p;
  int64_t raw_chunk = 64 << 10;
  int64_t read_chunk = 16 << 10;
  config::Config cfg;
  std::string fixed_key;  // when set, every report gets this key

  explicit Rig(const std::string& name) : dir("pipeline-" + name) {
    root = dir.path();
    logs = root / "logs";
    queue_dir = root / "queue";
    state_dir = root / "state";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(state_dir);
    api = std::move(*client::Client::New({.BaseURL = "http://127.0.0.1:9"}));
    cfg.ReportVisibility = "public";
  }
  ~Rig() { p.reset(); }

  watch::Watcher NewWatcher() const {
    return watch::New({.Dir = logs, .NewReportIdle = std::chrono::minutes(30),
                       .CompleteIdle = std::chrono::minutes(15), .ReadChunk = read_chunk});
  }

  base::Result<std::unique_ptr<Pipeline>> Make() {
    auto q = queue::Open(queue_dir);
    if (!q) return std::unexpected(q.error());
    Options o;
    o.StateDir = state_dir;
    o.Client = api.get();
    o.Queue = *q;
    o.Watch = NewWatcher();
    o.Config = cfg;
    o.Log = base::log::Logger(sink, base::log::Level::kDebug);
    o.RawChunk = raw_chunk;
    if (!fixed_key.empty()) o.NewKey = [k = fixed_key](base::Time) { return k; };
    return Pipeline::New(std::move(o));
  }
  // Starts (or restarts after a crash) the pipeline.
  void Start() {
    p.reset();
    auto made = Make();
    ASSERT_TRUE(made) << made.error().message();
    p = std::move(*made);
  }
  // The process dies: nothing is saved or flushed beyond what is on disk.
  void Crash() { p.reset(); }

  base::Status Tick() {
    base::Status st = p->Tick(now);
    now = now.Add(base::kSecond);
    return st;
  }
  void Advance(base::Duration d) { now = now.Add(d); }

  std::vector<Stored> Items() const { return ReadQueue(queue_dir); }
  std::vector<state::Report> Reports() const {
    auto l = state::List(state_dir);
    return l ? *l : std::vector<state::Report>{};
  }
};

// Fights a plain session closes over the whole log.
inline int64_t FightsIn(std::string_view log) {
  logs::engine::session::Options o;
  o.Base = RigStart();
  o.Infer = true;
  o.Fight = logs::engine::fight::DefaultOptions();
  logs::engine::session::Session s(o);
  auto out = s.Feed(log, 0);
  auto last = s.Close();
  return int64_t(out->Closed.size() + last->Closed.size());
}

// The first line start at or after `at`.
inline int64_t LineStartAfter(const std::string& log, double at) {
  size_t nl = log.find('\n', size_t(double(log.size()) * at));
  return nl == std::string::npos ? 0 : int64_t(nl + 1);
}

// Appends the rest of the log in random pieces with a tick after each, then ticks until the watcher
// has handed everything over.
inline void Grow(Rig& r, GrowingLog& log, std::mt19937& rng, int64_t max_piece) {
  std::uniform_int_distribution<int64_t> piece(1, max_piece);
  while (!log.done()) {
    log.Append(piece(rng), r.now);
    auto st = r.Tick();
    ASSERT_TRUE(st) << st.error().message();
  }
  for (int i = 0; i < 100000; ++i) {
    auto open = r.p->Open();
    if (open && open->StartOffset + open->Offset == log.written() && r.p->Backlog().Events == 0) return;
    auto st = r.Tick();
    ASSERT_TRUE(st) << st.error().message();
  }
  // With no report open (one that closed at a restart and no bytes after it) there is nothing to
  // catch up; an open report that never reached the log's end is a hang.
  auto open = r.p->Open();
  if (!open) return;
  auto b = r.p->Backlog();
  FAIL() << "the pipeline did not catch up with the log of " << log.written() << " bytes: report at "
         << open->StartOffset << "+" << open->Offset << ", pending events " << b.Events << ", fights " << b.Fights
         << ", raw " << b.Raw;
}

// Ends the stretch: the watcher's idle end after 15 minutes without data.
inline void EndStretch(Rig& r) {
  r.Advance(std::chrono::minutes(16));
  auto st = r.Tick();
  ASSERT_TRUE(st) << st.error().message();
  if (r.p->Open()) {
    std::string tail;
    auto lines = r.sink->Lines();
    for (size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
    auto b = r.p->Backlog();
    FAIL() << "the report did not complete: offset " << r.p->Open()->Offset << ", pending events " << b.Events
           << ", fights " << b.Fights << ", raw " << b.Raw << "\n" << tail;
  }
}

}  // namespace pipeline::testing
