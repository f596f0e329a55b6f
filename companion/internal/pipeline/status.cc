// The pipeline's part of the status document that the window and the tray show.
#include "base/json.h"
#include "companion/internal/pipeline/pipeline.h"

namespace pipeline {

std::optional<pipeline::Held> Pipeline::heldBy() const {
  queue::Queue q = *o_.Queue;
  auto head = q.Peek();
  if (!head || head->Attempts == 0) return std::nullopt;
  return pipeline::Held{.Kind = head->Kind,
                        .Fight = head->Kind == queue::kFight ? head->FightIndex : 0,
                        .Attempts = head->Attempts};
}

pipeline::Status Pipeline::Status() const {
  pipeline::Status s;
  // The queue has its own lock; the pipeline's is taken only for the copy below, so a status read
  // waits at most for a tick, never for a request.
  queue::Queue q = *o_.Queue;
  if (auto n = q.Len()) s.Queued = *n;
  if (auto n = q.Waiting(queue::kFight)) s.QueuedFights = *n;
  s.Held = heldBy();
  std::lock_guard lock(mu_);
  s.Detected = lastDetected_;
  if (cur_) {
    s.Logging = true;
    s.ReportKey = cur_->Key;
    s.ReportID = cur_->ReportID;
    s.LogPath = cur_->LogPath;
    s.Fights = cur_->Fights;
    s.Offset = cur_->Offset;
    s.LastAppend = cur_->LastAppend;
  }
  return s;
}

std::string StatusJSON(const pipeline::Status& s) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject();
  w.Key("logging").Bool(s.Logging);
  if (!s.ReportKey.empty()) w.Key("report_key").String(s.ReportKey);
  if (!s.ReportID.empty()) w.Key("report_id").String(s.ReportID);
  if (!s.LogPath.empty()) w.Key("log_path").String(s.LogPath);
  w.Key("fights").Int(s.Fights);
  w.Key("offset").Int(s.Offset);
  if (!s.LastAppend.IsZero()) w.Key("last_append").String(s.LastAppend.RFC3339());
  w.Key("queued").Int(s.Queued);
  w.Key("queued_fights").Int(s.QueuedFights);
  if (!s.Detected.empty()) w.Key("detected").String(s.Detected);
  if (s.Held) {
    w.Key("held").BeginObject();
    w.Key("kind").String(s.Held->Kind);
    if (s.Held->Fight != 0) w.Key("fight").Int(s.Held->Fight);
    w.Key("attempts").Int(s.Held->Attempts);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

}  // namespace pipeline
