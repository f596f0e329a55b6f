// Live snapshots of the fight in progress, sent straight from the application loop's task (never
// queued): at most one every LiveEvery, only once the report exists on the service.
#include <chrono>

#include "companion/internal/pipeline/pipeline.h"

namespace pipeline {

base::Status Pipeline::Live(const base::Context& parent, base::Time now) {
  std::string id;
  std::optional<logs::engine::session::Live> snap;
  {
    std::lock_guard lock(mu_);
    if (!cur_ || !sess_ || completing_ != nullptr || cur_->ReportID.empty()) return base::Ok();
    if (!lastLive_.IsZero() && now.Sub(lastLive_) < o_.LiveEvery) return base::Ok();
    // Between fights the clock is left alone, so the next fight's first snapshot goes out at once.
    snap = sess_->Snapshot();
    if (!snap) return base::Ok();
    lastLive_ = now;
    id = cur_->ReportID;
  }
  const int64_t fight = snap->Fight.Index;
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(snap->Fight.Start)).count();

  uint64_t call = 0;
  const base::Context ctx = callContext(parent, &call);
  base::Status st = o_.Client->PutLive(
      ctx, id, fight, client::Live{.Summary = &snap->Summary, .ElapsedMS = elapsed, .UpdatedAt = now.UTC()});
  endCall(call);
  if (st) return base::Ok();
  // A lost snapshot is not sent again: the next one follows LiveEvery later.
  log_.Debug("a live snapshot did not land", {{"report", id}, {"fight", fight}, {"err", st.error()}});
  if (client::Unauthorized(st.error())) return st;
  return base::Ok();
}

}  // namespace pipeline
