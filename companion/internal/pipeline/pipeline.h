// The report pipeline: one report per stretch of logging, from the tailed combat log to the upload queue.
//
// On every tick of the application loop the pipeline polls its log watcher, opens a report when a
// stretch starts, feeds the appended bytes to the report's engine session, turns every fight the
// session closes into a fight bundle in the upload queue, cuts the report's log bytes into compressed
// raw chunks in the same queue, queues the report's completion when the stretch ends, and keeps the
// report's state file current so that a restart resumes it.
//
//   auto p = pipeline::Pipeline::New({.StateDir = dir, .Client = client.get(), .Queue = q,
//                                     .Watch = watch::New({...}), .Config = cfg});
//   every second:  if (auto st = (*p)->Tick(base::Now()); !st) log(st.error());
//   at shutdown:   (*p)->Close();
//
// What the pipeline promises: nothing the game wrote is lost or changed, whatever happens to the
// process, the disk or the queue; a crash costs at most sending some items again, and an item sent
// again is byte for byte the one queued before.
//
// - Work that fails is kept, not dropped. Events a poll handed over stay pending until they are
//   handled; closed fights whose bundle could not be queued stay pending; raw bytes stay buffered; a
//   completion remembers which of its steps are done. Every tick first finishes what earlier ticks left
//   and only then reads new bytes, so while the queue or the disk fails the watcher's read position,
//   not memory, holds the backlog (in memory stay at most a raw chunk and one read).
// - A saved state never runs ahead of the queue: while a closed fight is not queued the report state
//   is not saved, so a restart replays that fight. Raw chunks begin at multiples of RawChunk from the
//   report's start, so a chunk queued again after a restart holds the same bytes.
// - A report keeps the identity (device, inode) of its log file; every later read of the report's
//   bytes goes through that file (the watcher's descriptor), never through whatever file has its name.
//
// Threads: Tick, SetConfig, SetWatch and the status readers may be called from any task; they serialise
// on the pipeline's lock. Tick holds it for its whole run (file reads, engine, encoding and queue writes);
// the pipeline takes the queue's lock inside it, never the reverse. Close takes no lock and must be
// called after the last Tick has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "companion/internal/client/client.h"
#include "companion/internal/config/config.h"
#include "companion/internal/logger/logger.h"
#include "companion/internal/queue/queue.h"
#include "companion/internal/state/state.h"
#include "companion/internal/watch/watch.h"
#include "logs/engine/session/session.h"

namespace pipeline {

inline constexpr int64_t kDefaultRawChunk = int64_t{4} << 20;  // 4 MiB
inline constexpr base::Duration kDefaultLiveEvery = std::chrono::seconds(5);
inline constexpr base::Duration kDefaultHeartbeatEvery = std::chrono::seconds(60);
inline constexpr base::Duration kDefaultStateEvery = std::chrono::seconds(30);

// The pipeline reads no new bytes while this many raw chunks' worth of the open report waits unqueued
// in memory; the watcher's read position keeps the rest in the file.
inline constexpr int64_t kRawBacklogChunks = 2;

struct Options {
  std::filesystem::path StateDir;       // folder of the report state files
  client::Client* Client = nullptr;     // the service's API; required, not owned, outlives the pipeline
  std::optional<queue::Queue> Queue;    // the durable outbox; required
  std::optional<watch::Watcher> Watch;  // the tail of the watched Logs folder; required
  config::Config Config;                // visibility and logging character of the next report
  std::optional<base::log::Logger> Log; // default: standard error
  // The characters the addon exported; absent: none.
  std::function<std::vector<logger::Record>()> Records;
  int64_t RawChunk = 0;                 // bytes of one raw chunk; 0: kDefaultRawChunk
  base::Duration LiveEvery{0};          // least time between live snapshots; 0: 5 s
  base::Duration HeartbeatEvery{0};     // heartbeat period; 0: 60 s
  base::Duration StateEvery{0};         // least time between periodic saves; 0: 30 s
  std::function<std::string(base::Time)> NewKey;  // report keys; default state::NewKey
  // The device-token source the client was given; absent: a 401 or 403 is taken as meant for the
  // current token.
  std::function<std::string()> Token;
  // Heartbeat waits; default ctx.Sleep (tests record the waits).
  std::function<base::Status(const base::Context&, base::Duration)> Sleep;
};

// The head item of the queue once it has failed.
struct Held {
  std::string Kind;
  int Fight = 0;
  int Attempts = 0;
  bool operator==(const Held&) const = default;
};

// The pipeline's part of the status document.
struct Status {
  bool Logging = false;
  std::string ReportKey, ReportID, LogPath;
  int64_t Fights = 0;
  int64_t Offset = 0;
  base::Time LastAppend;
  int Queued = 0;
  int QueuedFights = 0;
  std::string Detected;
  std::optional<pipeline::Held> Held;
};

// The status as JSON: "logging", "report_key", ... in order, the omitted ones left out.
std::string StatusJSON(const Status& status);

// A 401 or 403 answer with the token the refused request carried ("" without a Token source).
struct Refusal {
  base::Error Err;
  std::string Token;
};

// What the open report holds in memory that is not yet in the queue or its state file.
struct Backlog {
  int64_t Raw = 0;          // raw bytes buffered, not yet queued as chunks
  size_t Events = 0;        // watcher events polled but not yet handled
  size_t Fights = 0;        // closed fights not yet queued
  bool Completing = false;  // the open report's completion has begun and not finished
  bool SaveOwed = false;    // a save of the report state failed and is retried
};

class Pipeline {
 public:
  // Checks the options, fills the defaults, makes the compressor, repairs logger names stored by older
  // companions, resumes the newest unfinished report and recalls the last detected logger. Fails for
  // missing parts, the compressor, or a state folder that cannot be listed.
  static base::Result<std::unique_ptr<Pipeline>> New(Options options);

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  // All file work of one tick: finish the work earlier ticks left, poll the watcher, handle its events,
  // close a quiet encounter, save the open report when StateEvery has passed. Returns the first failure;
  // what failed is kept and tried again on the next tick.
  base::Status Tick(base::Time now);

  // Replaces the settings; only the next report is affected.
  void SetConfig(config::Config config);
  // Replaces the watcher and returns true, unless a report is open: then nothing changes.
  bool SetWatch(watch::Watcher watcher);

  // Stops background work and releases the compressor. Does not save the open report: its state file
  // keeps what the last save wrote, and the next start resumes it from there. Idempotent.
  void Close();

  // Settles the open report with the service and sends the queued items, oldest first (drain.cc).
  base::Status Drain(const base::Context& ctx);
  // The pipeline's part of the status document (status.cc).
  pipeline::Status Status() const;
  // Sends the live snapshot of the open fight when one is due (live.cc).
  base::Status Live(const base::Context& ctx, base::Time now);
  // The 401 or 403 a heartbeat met, once (heartbeat.cc).
  std::optional<Refusal> HeartbeatRefused();
  // Starts the open report's heartbeat again when none runs (heartbeat.cc).
  void ResumeHeartbeat();

  // The open report's record (a copy), if a report is open.
  std::optional<state::Report> Open() const;
  // What waits in memory (see Backlog).
  pipeline::Backlog Backlog() const;
  // The last detected logger label shown in the status.
  std::string LastDetected() const;

 private:
  explicit Pipeline(Options options);

  struct Compressor;
  // A closed fight waiting for the queue; its bundle is built once and kept until it is queued.
  struct PendingFight {
    logs::engine::session::Closed Closed;
    std::optional<client::FightBundle::Encoded> Bundle;
  };
  // A completion in progress: the session is closed; these steps are done.
  struct Completion {
    bool Marked = false;  // the state file knows where the raw chunks end
    std::string Body;     // the completion record's JSON, once built
    bool Queued = false;  // the completion item is in the queue
  };

  // Steps of a tick; all run with mu_ held.
  base::Status catchUp(base::Time now);
  base::Status handlePending(base::Time now);
  base::Status handle(base::Time now, watch::Event& ev, bool& done);
  base::Status start(base::Time now, const watch::Event& ev);
  base::Status append(base::Time now, watch::Event& ev, bool& done);
  base::Status complete(base::Time now);
  base::Status finishCompletion(base::Time now);
  base::Status closeQuiet(base::Time now);
  base::Status save(base::Time now);
  void detect(base::Time now);
  bool reading() const;

  // Fight bundles, raw chunks and the completion (upload.cc).
  void bufferRaw(int64_t rel, std::string_view bytes);
  void hashAhead();
  void resetRaw(int64_t at);
  base::Status flushRaw(bool final);
  base::Status queueFights();
  base::Result<client::FightBundle::Encoded> buildBundle(const logs::engine::session::Closed& closed);
  std::string rawHash(const logs::engine::fight::Fight& fight);
  base::Result<std::string> marshalComplete();

  // Resume (resume.cc); run by New before any other task can reach the pipeline.
  void migrateStoredNames();
  base::Status resume();
  void recallDetected();
  void abandon(state::Report report, std::string_view why);
  bool completionQueued(const state::Report& report, int64_t* final_offset);

  // The heartbeat of the open report (heartbeat.cc); called with mu_ held.
  void startHeartbeat();
  void stopHeartbeat();

  // The send side (drain.cc, live.cc, heartbeat.cc).
  // Answers of the service not yet in a report's state file (drain.cc).
  struct Settled {
    std::string ReportID;
    std::optional<character::Character> LoggingCharacter;
    bool Credited = false;
    bool Auto = false;
    bool Done = false;
  };
  // One heartbeat task (heartbeat.cc).
  struct Beat {
    std::thread Thread;
    std::atomic<bool> Finished{false};
  };
  std::optional<state::Report> openCopy() const;
  base::Status settle(const base::Context& ctx, state::Report& r);
  void resolve(state::Report& r);
  base::Status create(const base::Context& ctx, state::Report& r);
  base::Status credit(const base::Context& ctx, state::Report& r);
  void adopt(const state::Report& r);
  base::Status send(const base::Context& ctx, queue::Lease& lease);
  base::Status failed(queue::Lease& lease, const base::Error& failure);
  std::optional<pipeline::Held> heldBy() const;
  base::Context callContext(const base::Context& ctx, uint64_t* id);  // a request context Close can cancel
  void endCall(uint64_t id);
  void beat(base::Context ctx, std::string key);
  std::string openReportID(const std::string& key) const;
  std::string currentToken() const;
  void stopTasks();  // cancels every task and request, joins the tasks; no lock held

  logs::engine::session::Options sessionOptions(const std::string& key, base::Time base,
                                                const logs::engine::layout::Layout& layout) const;
  logs::engine::layout::Layout layoutFor(const std::string& path, watch::FileID file, int64_t offset,
                                         const std::string& name);
  std::optional<logs::engine::layout::Layout> headerLayout(const std::string& path, watch::FileID file,
                                                           int64_t offset);
  watch::FileID fileOf(const state::Report& report) const;
  static std::string detectedLabel(const state::Report& report);

  Options o_;        // Config and Watch are guarded by mu_
  base::log::Logger log_;
  std::unique_ptr<Compressor> enc_;  // used only under mu_

  mutable std::mutex mu_;
  std::optional<logs::engine::session::Session> sess_;  // present exactly when cur_ is
  std::optional<state::Report> cur_;
  std::string raw_;      // bytes of the open report from rawAt_ on, not yet queued
  int64_t rawAt_ = 0;    // report-relative offset of raw_'s first byte
  base::crypto::Sha256 chunkSha_;  // SHA-256 of raw_'s first chunkHashed_ bytes (within its first chunk)
  size_t chunkHashed_ = 0;
  base::Time lastLive_;
  base::Time lastSave_;
  std::string lastDetected_;
  std::set<std::string> noted_;

  std::deque<watch::Event> pending_;     // polled, not yet handled, oldest first
  std::deque<PendingFight> fights_;      // closed by the session, not yet queued, in closing order
  std::unique_ptr<Completion> completing_;  // the open report's completion once its session closed
  bool saveOwed_ = false;                // a wanted save of the open report failed or was held back
  std::atomic<bool> closed_{false};

  // The send side.
  base::log::Logger ulog_;                                   // component "uploader"
  std::map<std::string, std::string> refused_;               // report key -> why the service refused it (mu_)
  std::map<std::string, Settled> settled_;                   // (mu_)
  base::Context hbCtx_;
  base::CancelFunc hbStop_;
  std::optional<base::CancelFunc> hb_;  // the open report's heartbeat task (mu_)
  std::optional<Refusal> hbRefused_;    // (mu_)
  mutable std::mutex tasksMu_;          // guards the three below; taken after mu_, never before
  std::vector<std::unique_ptr<Beat>> tasks_;
  std::map<uint64_t, base::CancelFunc> calls_;
  uint64_t nextCall_ = 0;
};

}  // namespace pipeline
