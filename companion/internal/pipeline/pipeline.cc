// The pipeline object and its tick: opening, feeding, saving and completing reports.
#include "companion/internal/pipeline/pipeline.h"

#include <sys/stat.h>

#include <tuple>
#include <utility>

#include "companion/internal/pipeline/internal.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/units/units.h"

namespace pipeline {

namespace session = logs::engine::session;
namespace layout = logs::engine::layout;

Pipeline::Pipeline(Options options) : o_(std::move(options)) {
  base::log::Logger base = o_.Log ? *o_.Log : base::log::Logger(std::make_shared<base::log::StderrSink>());
  log_ = base.With({{"component", "pipeline"}});
  ulog_ = base.With({{"component", "uploader"}});
  std::tie(hbCtx_, hbStop_) = base::WithCancel(base::Context());
  if (!o_.Sleep) o_.Sleep = [](const base::Context& c, base::Duration d) { return c.Sleep(d); };
  if (o_.RawChunk <= 0) o_.RawChunk = kDefaultRawChunk;
  if (o_.LiveEvery <= base::Duration::zero()) o_.LiveEvery = kDefaultLiveEvery;
  if (o_.HeartbeatEvery <= base::Duration::zero()) o_.HeartbeatEvery = kDefaultHeartbeatEvery;
  if (o_.StateEvery <= base::Duration::zero()) o_.StateEvery = kDefaultStateEvery;
  if (!o_.NewKey) o_.NewKey = [](base::Time t) { return state::NewKey(t); };
}

base::Result<std::unique_ptr<Pipeline>> Pipeline::New(Options options) {
  if (options.Client == nullptr || !options.Queue || !options.Watch) {
    return base::Fail("pipeline: the client, queue and watcher are all required");
  }
  std::unique_ptr<Pipeline> p(new Pipeline(std::move(options)));
  auto enc = Compressor::New();
  if (!enc) return std::unexpected(enc.error());
  p->enc_ = std::move(*enc);
  p->migrateStoredNames();
  if (auto st = p->resume(); !st) return std::unexpected(st.error());
  p->recallDetected();
  if (p->cur_) p->startHeartbeat();
  return p;
}

Pipeline::~Pipeline() { Close(); }

void Pipeline::Close() {
  if (closed_.exchange(true)) return;
  stopTasks();
  enc_.reset();
}

void Pipeline::SetConfig(config::Config config) {
  std::lock_guard lock(mu_);
  o_.Config = std::move(config);
}

bool Pipeline::SetWatch(watch::Watcher watcher) {
  std::lock_guard lock(mu_);
  if (cur_) return false;
  o_.Watch = std::move(watcher);
  // Events of the old watcher concern its folder; no report is open, so none of them matters but a
  // start, which the new watcher reports again for whatever it reads.
  pending_.clear();
  return true;
}

std::optional<state::Report> Pipeline::Open() const {
  std::lock_guard lock(mu_);
  return cur_;
}

pipeline::Backlog Pipeline::Backlog() const {
  std::lock_guard lock(mu_);
  return pipeline::Backlog{.Raw = int64_t(raw_.size()),
                           .Events = pending_.size(),
                           .Fights = fights_.size(),
                           .Completing = completing_ != nullptr,
                           .SaveOwed = saveOwed_};
}

std::string Pipeline::LastDetected() const {
  std::lock_guard lock(mu_);
  return lastDetected_;
}

// ---------------------------------------------------------------------------------------------------
// The tick

base::Status Pipeline::Tick(base::Time now) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("pipeline: closed");
  // Work earlier ticks could not finish comes first, in the order it arose.
  if (auto st = catchUp(now); !st) return st;
  if (auto st = handlePending(now); !st) return st;
  if (reading()) {
    watch::PollResult polled = o_.Watch->Poll(now);
    for (watch::Event& ev : polled.Events) pending_.push_back(std::move(ev));
    // The events that came with a failed poll are real (a stretch that ended stays ended): handle
    // them before reporting the failure.
    base::Status handled = handlePending(now);
    if (polled.Error) return base::Fail(*polled.Error);
    if (!handled) return handled;
  }
  if (auto st = closeQuiet(now); !st) return st;
  if (cur_ && completing_ == nullptr && now.Sub(lastSave_) >= o_.StateEvery) {
    if (auto st = save(now); !st) return st;
  }
  return base::Ok();
}

// New bytes are read only while nothing older waits: no pending event, fight or completion, and less
// than the raw backlog bound buffered.
bool Pipeline::reading() const {
  return pending_.empty() && fights_.empty() && completing_ == nullptr &&
         int64_t(raw_.size()) < kRawBacklogChunks * o_.RawChunk;
}

base::Status Pipeline::catchUp(base::Time now) {
  if (completing_ != nullptr) {
    if (auto st = finishCompletion(now); !st) return st;
  }
  if (!cur_) return base::Ok();
  if (auto st = queueFights(); !st) return st;
  if (auto st = flushRaw(false); !st) return st;
  if (saveOwed_) return save(now);
  return base::Ok();
}

base::Status Pipeline::handlePending(base::Time now) {
  while (!pending_.empty()) {
    bool done = false;
    base::Status st = handle(now, pending_.front(), done);
    if (done) pending_.pop_front();
    if (!st) return st;
  }
  return base::Ok();
}

base::Status Pipeline::handle(base::Time now, watch::Event& ev, bool& done) {
  switch (ev.Kind) {
    case watch::KindStart: {
      // The watcher ends a stretch before it starts the next, but an open report whose end was
      // not handled (or whose completion is unfinished) is completed before the new one opens.
      if (cur_) {
        if (auto st = complete(now); !st) return st;
      }
      done = true;
      return start(now, ev);
    }
    case watch::KindAppend:
      return append(now, ev, done);
    case watch::KindEnd: {
      if (!cur_) {
        done = true;
        return base::Ok();
      }
      base::Status st = complete(now);
      // Once the session is closed the completion remembers its own progress.
      done = st.has_value() || completing_ != nullptr;
      return st;
    }
  }
  done = true;
  return base::Ok();
}

base::Status Pipeline::start(base::Time now, const watch::Event& ev) {
  const std::string key = o_.NewKey(now);
  watch::FileID file = ev.File;
  if (file.IsZero()) {
    struct stat sb {};
    if (::stat(ev.Path.c_str(), &sb) == 0) file = {uint64_t(sb.st_dev), uint64_t(sb.st_ino)};
  }
  std::optional<layout::Layout> lay = headerLayout(ev.Path, file, ev.Offset);

  state::Report r;
  r.Key = key;
  r.LogPath = ev.Path;
  r.StartOffset = ev.Offset;
  r.Layout = lay ? lay->Name : std::string();
  r.Visibility = o_.Config.ReportVisibility;
  r.LoggingCharacter = o_.Config.LoggingCharacter;
  r.Auto = !o_.Config.LoggingCharacter.has_value();
  r.StartedAt = now;
  r.LastAppend = now;
  r.EngineVersion = std::string(session::kEngineVersion);
  r.LogDevice = file.Device;
  r.LogInode = file.Inode;
  cur_ = std::move(r);
  sess_.emplace(sessionOptions(key, now, lay ? *lay : layout::Layout{}));
  resetRaw(0);
  lastLive_ = base::Time();
  lastSave_ = now;
  fights_.clear();
  completing_.reset();
  saveOwed_ = false;
  log_.Info("a report started", {{"report", key},
                                 {"path", ev.Path},
                                 {"file_offset", ev.Offset},
                                 {"layout", cur_->Layout}});
  startHeartbeat();
  return save(now);
}

base::Status Pipeline::append(base::Time now, watch::Event& ev, bool& done) {
  if (completing_ != nullptr) {
    // Bytes of a stretch whose report is completing belong to no report yet; the watcher reports a
    // start before them, which completes the report first.
    if (auto st = finishCompletion(now); !st) return st;
  }
  if (cur_ && !ev.File.IsZero() && !fileOf(*cur_).IsZero() && ev.File != fileOf(*cur_)) {
    // Bytes of another file never join the open report: it ends, and they open a report of their own.
    if (auto st = complete(now); !st) return st;
  }
  if (cur_ && ev.Path != cur_->LogPath && (ev.File.IsZero() || ev.File == fileOf(*cur_))) {
    // The report's file was renamed while it was read: later reads (and a resume) use the new name.
    cur_->LogPath = ev.Path;
  }
  if (!cur_) {
    // A stretch the watcher continues without a report (a resumed watcher whose report could not
    // go on): its bytes open a report where they begin.
    watch::Event opening{.Kind = watch::KindStart, .Path = ev.Path, .Offset = ev.Offset, .At = ev.At, .File = ev.File};
    if (auto st = start(now, opening); !st && !cur_) return st;
  }
  int64_t rel = ev.Offset - cur_->StartOffset;
  std::string_view data = ev.Data;
  if (rel < 0) {
    // Bytes before the report's start belong to no report.
    if (-rel >= int64_t(data.size())) {
      done = true;
      return base::Ok();
    }
    data.remove_prefix(size_t(-rel));
    rel = 0;
  }
  auto out = sess_->Feed(data, rel);
  done = true;
  if (!out) return base::Fail(base::Wrapf(out.error(), "feed {} at {}", ev.Path, rel));
  bufferRaw(rel, data);
  cur_->Offset = sess_->Offset();
  cur_->LastAppend = now;
  const bool closed = !out->Closed.empty();
  for (session::Closed& c : out->Closed) fights_.push_back(PendingFight{.Closed = std::move(c)});
  ev.Data.clear();
  // After the closed fights are held: a save for the detected logger must not pass them.
  detect(now);
  if (auto st = queueFights(); !st) return st;
  if (auto st = flushRaw(false); !st) return st;
  if (closed || saveOwed_) return save(now);
  return base::Ok();
}

base::Status Pipeline::closeQuiet(base::Time now) {
  if (!cur_ || completing_ != nullptr) return base::Ok();
  session::Output out = sess_->Quiet(now.Sub(cur_->LastAppend));
  if (out.Closed.empty()) return base::Ok();
  for (session::Closed& c : out.Closed) fights_.push_back(PendingFight{.Closed = std::move(c)});
  if (auto st = queueFights(); !st) return st;
  return save(now);
}

// The report's end, step by step; each step that is done stays done, so a failure retries only the
// steps left.
base::Status Pipeline::complete(base::Time now) {
  if (!cur_) return base::Ok();
  if (completing_ == nullptr) {
    auto out = sess_->Close();
    if (!out) return base::Fail(base::Wrapf(out.error(), "close the session for {}", cur_->Key));
    completing_ = std::make_unique<Completion>();
    for (session::Closed& c : out->Closed) fights_.push_back(PendingFight{.Closed = std::move(c)});
    cur_->Offset = sess_->Offset();
  }
  return finishCompletion(now);
}

base::Status Pipeline::finishCompletion(base::Time now) {
  if (auto st = queueFights(); !st) return st;
  // The last, partial chunk goes before the completion; while it cannot be queued the completion waits.
  if (auto st = flushRaw(true); !st) return st;
  if (!completing_->Queued) {
    if (!completing_->Marked) {
      // Before the completion goes out, the state file learns where the raw chunks ended (the last one
      // is partial). Should the process die before the report is marked closed and the log grow in the
      // meantime, the resumed report then goes on after that chunk instead of cutting a second, longer
      // one at its offset. The saved engine state stays the last one taken, whose replay point holds.
      state::Report copy = *cur_;
      copy.Closed = false;
      if (auto st = state::Save(o_.StateDir, copy); !st) return st;
      completing_->Marked = true;
    }
    if (completing_->Body.empty()) {
      auto body = marshalComplete();
      if (!body) return std::unexpected(body.error());
      completing_->Body = std::move(*body);
    }
    auto seq = o_.Queue->Enqueue(completing_->Body, queue::Item{.Kind = queue::kComplete, .ReportKey = cur_->Key});
    if (!seq) return std::unexpected(seq.error());
    completing_->Queued = true;
  }
  cur_->Closed = true;
  cur_->Session.clear();
  if (auto st = save(now); !st) return st;
  log_.Info("a report completed", {{"report", cur_->Key}, {"fights", cur_->Fights}, {"final_offset", cur_->Offset}});
  stopHeartbeat();
  sess_.reset();
  cur_.reset();
  resetRaw(0);
  fights_.clear();
  completing_.reset();
  saveOwed_ = false;
  return base::Ok();
}

// Writes the open report's state file. The saved engine state is a replay point: a restart feeds the
// log again from there and gets back every fight that closed after it. So the state is never saved
// while a closed fight waits for the queue (the save is owed until it is queued), nor from a closed
// session before the report is marked closed.
base::Status Pipeline::save(base::Time now) {
  if (!cur_) return base::Ok();
  if (!cur_->Closed) {
    if (!fights_.empty() || completing_ != nullptr) {
      saveOwed_ = true;
      return base::Ok();
    }
    auto st = sess_->State();
    if (st) {
      cur_->Session = std::move(*st);
    } else {
      cur_->Session.clear();
      log_.Debug("the session is not resumable yet", {{"report", cur_->Key}, {"err", st.error()}});
    }
  }
  if (auto st = state::Save(o_.StateDir, *cur_); !st) {
    saveOwed_ = true;
    return st;
  }
  saveOwed_ = false;
  lastSave_ = now;
  return base::Ok();
}

void Pipeline::detect(base::Time now) {
  if (!cur_ || !cur_->Auto) return;
  if (!cur_->DetectedName.empty() && !cur_->DetectedClass.empty()) return;
  auto found = logger::Detect(sess_->Units().Players());
  if (!found) return;
  if (!cur_->DetectedName.empty()) {
    if (found->Name != cur_->DetectedName || found->Class.empty()) return;
    cur_->DetectedClass = found->Class;
  } else {
    cur_->DetectedName = found->Name;
    cur_->DetectedRealm = found->Realm;
    cur_->DetectedClass = found->Class;
  }
  lastDetected_ = detectedLabel(*cur_);
  log_.Debug("the combat log named its logger", {{"report", cur_->Key},
                                                 {"name", cur_->DetectedName},
                                                 {"realm", cur_->DetectedRealm},
                                                 {"class", cur_->DetectedClass}});
  if (auto st = save(now); !st) {
    log_.Error("could not save the detected logger", {{"report", cur_->Key}, {"err", st.error()}});
  }
}

std::string Pipeline::detectedLabel(const state::Report& r) {
  if (!r.Auto) return {};
  if (r.LoggingCharacter && !r.LoggingCharacter->Name.empty()) return r.LoggingCharacter->Name;
  return r.DetectedName;
}

// ---------------------------------------------------------------------------------------------------
// Sessions and layouts

session::Options Pipeline::sessionOptions(const std::string& key, base::Time base, const layout::Layout& lay) const {
  session::Options o;
  o.ReportID = key;
  o.Base = base;
  o.Infer = true;
  o.KeepEvents = true;
  o.Documents = true;  // each fight's events document is made as it is read, not all at its end
  o.Layout = lay;
  o.Units.ClassBySpec = logs::engine::units::ClassBySpecID();
  o.Fight = logs::engine::fight::DefaultOptions();
  o.Summary = logs::engine::summary::DefaultOptions();
  o.Summary.Threat = std::make_shared<logs::engine::summary::BaseThreat>();
  o.Summary.SpecNames = &logs::engine::units::SpecNameByID();
  return o;
}

// The dialect of a report that does not start at the beginning of its file: the built-in layout its
// last header names, adjusted to that header's advanced-logging flag. A report at offset 0 reads its
// header itself.
std::optional<layout::Layout> Pipeline::headerLayout(const std::string& path, watch::FileID file, int64_t offset) {
  if (offset <= 0) return std::nullopt;
  auto found = o_.Watch->LastHeaderBefore(path, file, offset);
  if (!found) {
    log_.Warn("could not read the log for its header; the layout will be inferred",
              {{"path", path}, {"err", found.error()}});
    return std::nullopt;
  }
  if (!found->has_value()) {
    log_.Info("no header within reach before the report; the layout will be inferred",
              {{"path", path}, {"file_offset", offset}});
    return std::nullopt;
  }
  std::string text = **found + "\n";
  std::optional<layout::Layout> out;
  logs::engine::lexer::Lexer lx;
  (void)lx.Feed(text, 0, [&](logs::engine::lexer::Line&& line) -> base::Status {
    if (out) return base::Ok();
    if (auto h = layout::ParseHeader(line)) out = layout::Lookup(*h);
    return base::Ok();
  });
  return out;
}

// The layout a report named `name` is read with when its session starts from nothing: the header's
// adjusted layout when the header still names it, else the registered layout of that name, else none.
layout::Layout Pipeline::layoutFor(const std::string& path, watch::FileID file, int64_t offset, const std::string& name) {
  if (name.empty()) return {};
  if (auto lay = headerLayout(path, file, offset); lay && lay->Name == name) return *lay;
  if (auto lay = layout::ByName(name)) return *lay;
  return {};
}

watch::FileID Pipeline::fileOf(const state::Report& r) const { return {r.LogDevice, r.LogInode}; }

}  // namespace pipeline
