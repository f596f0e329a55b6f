// Resume at start-up: repair stored logger names, continue the newest unfinished report, recall the
// last detected logger. All of it runs inside New, before any other task can reach the pipeline.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "companion/internal/pipeline/internal.h"
#include "companion/internal/pipeline/pipeline.h"

namespace pipeline {

namespace session = logs::engine::session;

namespace {

// Whether a stored logger name was written by an older companion and reads differently now; fills in
// the new name and realm.
bool reread(state::Report& r) {
  if (r.DetectedName.empty() || r.DetectedRealm.empty()) return false;
  if (r.DetectedName.find(' ') != std::string::npos || r.DetectedName.find('-') == std::string::npos) return false;
  auto [name, realm] = logger::Split(r.DetectedName + "-" + r.DetectedRealm + "-");
  if (name.empty() || (name == r.DetectedName && realm == r.DetectedRealm)) return false;
  r.DetectedName = std::move(name);
  r.DetectedRealm = std::move(realm);
  return true;
}

}  // namespace

void Pipeline::migrateStoredNames() {
  auto list = state::List(o_.StateDir);
  if (!list) return;
  for (state::Report& r : *list) {
    if (!reread(r)) continue;
    if (auto st = state::Save(o_.StateDir, r); !st) {
      log_.Warn("could not save a re-read logger name", {{"report", r.Key}, {"err", st.error()}});
    } else {
      log_.Info("re-read a logger name stored by an older companion",
                {{"report", r.Key}, {"name", r.DetectedName}, {"realm", r.DetectedRealm}});
    }
  }
}

void Pipeline::abandon(state::Report r, std::string_view why) {
  log_.Warn(why, {{"report", r.Key}});
  r.Closed = true;
  if (auto st = state::Save(o_.StateDir, r); !st) {
    log_.Error("could not close an abandoned report's state", {{"report", r.Key}, {"err", st.error()}});
  }
}

// Whether the queue already holds the report's completion (a crash came between queuing it and
// marking the report closed); gives its final offset.
bool Pipeline::completionQueued(const state::Report& r, int64_t* final_offset) {
  std::error_code ec;
  const std::filesystem::path dir = o_.Queue->Folder();
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::filesystem::path p = entry.path();
    if (p.extension() != ".json" || p.filename().string().starts_with(".")) continue;
    auto meta = base::file::ReadFile(p);
    if (!meta) continue;
    auto j = nlohmann::json::parse(*meta, nullptr, false);
    if (!j.is_object() || j.value("kind", "") != queue::kComplete || j.value("report_key", "") != r.Key) continue;
    std::filesystem::path body_path = p;
    body_path.replace_extension(".bin");
    auto body = base::file::ReadFile(body_path);
    if (!body) continue;
    auto b = nlohmann::json::parse(*body, nullptr, false);
    if (!b.is_object() || !b.contains("final_offset") || !b["final_offset"].is_number_integer()) continue;
    *final_offset = b["final_offset"].get<int64_t>();
    return true;
  }
  return false;
}

base::Status Pipeline::resume() {
  auto list = state::List(o_.StateDir);
  if (!list) return std::unexpected(list.error());
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    state::Report r = *it;
    if (r.Closed) continue;
    if (r.Done) {
      // The service holds the completion: the report is over, whatever the record missed.
      r.Closed = true;
      r.Session.clear();
      if (auto st = state::Save(o_.StateDir, r); !st) {
        log_.Error("could not close a completed report's state", {{"report", r.Key}, {"err", st.error()}});
      }
      continue;
    }
    int64_t final_offset = 0;
    if (completionQueued(r, &final_offset)) {
      // Finish the completion's last step, and read on after the report's end: the bytes that follow
      // belong to the next report.
      r.Closed = true;
      r.Session.clear();
      r.Offset = std::max(r.Offset, final_offset);
      if (auto st = state::Save(o_.StateDir, r); !st) {
        log_.Error("could not close a completed report's state", {{"report", r.Key}, {"err", st.error()}});
      }
      log_.Info("closed a report whose completion was queued", {{"report", r.Key}});
      if (auto st = o_.Watch->Resume(r.LogPath, r.StartOffset + r.Offset, r.LastAppend, fileOf(r)); !st) {
        log_.Info("the log after a completed report cannot be continued", {{"report", r.Key}, {"err", st.error()}});
      }
      return base::Ok();
    }

    // The log file must still be the report's own.
    struct stat sb {};
    if (::stat(r.LogPath.c_str(), &sb) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        abandon(r, "the log of a report is gone; it cannot be continued");
      } else {
        // The file may well be intact: leave the report for the next start.
        log_.Warn("could not examine the log of a report; it is tried again at the next start",
                  {{"report", r.Key}, {"err", base::file::SysError("stat", r.LogPath, errno)}});
        return base::Ok();
      }
      continue;
    }
    const watch::FileID now_file{uint64_t(sb.st_dev), uint64_t(sb.st_ino)};
    const watch::FileID saved = fileOf(r);
    const bool shrunk = int64_t(sb.st_size) < r.StartOffset + r.Offset;
    if ((!saved.IsZero() && saved != now_file) || shrunk) {
      // Another file took the log's name: it is read from its first byte as a new report.
      abandon(r, "the log of a report was replaced; its new content starts a new report");
      if (auto st = o_.Watch->Resume(r.LogPath, 0, r.LastAppend, now_file); !st) {
        log_.Warn("could not reopen the replaced log", {{"path", r.LogPath}, {"err", st.error()}});
      }
      return base::Ok();
    }
    if (saved.IsZero()) {
      r.LogDevice = now_file.Device;
      r.LogInode = now_file.Inode;
    }

    // The session: restored from its saved state, else read again from the report's first byte.
    std::optional<session::Session> sess;
    int64_t from = 0;
    bool restored = false;
    if (!r.Session.empty()) {
      auto lay = logs::engine::layout::ByName(r.Layout);
      auto s = session::Session::Restore(r.Session, sessionOptions(r.Key, r.StartedAt, lay ? *lay : logs::engine::layout::Layout{}));
      auto replay = s ? session::ReplayOffset(r.Session) : base::Result<int64_t>(std::unexpected(s.error()));
      if (s && replay && *replay >= 0 && *replay <= r.Offset) {
        sess.emplace(std::move(*s));
        // Raw bytes not yet queued lie in the file from RawSent on; the replay begins early enough
        // to hand them over again.
        from = std::min(*replay, r.RawSent);
        restored = true;
      } else {
        log_.Warn("could not restore a report; reading it again from its start",
                  {{"report", r.Key}, {"err", !s ? s.error() : !replay ? replay.error() : base::Error("bad replay offset")}});
      }
    }
    if (!sess) {
      sess.emplace(sessionOptions(r.Key, r.StartedAt, layoutFor(r.LogPath, now_file, r.StartOffset, r.Layout)));
      from = 0;
    }
    if (auto st = o_.Watch->Resume(r.LogPath, r.StartOffset + from, r.LastAppend, now_file); !st) {
      // The file is there, is the report's own and long enough: leave the report for the next start.
      log_.Warn("could not resume the log file; it is tried again at the next start",
                {{"report", r.Key}, {"err", st.error()}});
      return base::Ok();
    }
    // The record counts what the engine holds. A session restored inside a fight stands at that
    // fight's first line, and one read again stands at the report's start: the bytes after that come
    // again from the watcher, so the offset read before the restart is not reached yet.
    r.Offset = sess->Offset();
    sess_ = std::move(sess);
    cur_ = std::move(r);
    resetRaw(cur_->RawSent);
    lastSave_ = base::Time();
    lastLive_ = base::Time();
    if (restored) {
      log_.Info("resumed a report", {{"report", cur_->Key}, {"report_id", cur_->ReportID}, {"replay_from", from}});
    } else {
      log_.Info("restarted a report from its first byte", {{"report", cur_->Key}});
    }
    return base::Ok();
  }
  return base::Ok();
}

void Pipeline::recallDetected() {
  auto list = state::List(o_.StateDir);
  if (!list) return;
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    std::string label = detectedLabel(*it);
    if (!label.empty()) {
      lastDetected_ = std::move(label);
      return;
    }
  }
}

}  // namespace pipeline
