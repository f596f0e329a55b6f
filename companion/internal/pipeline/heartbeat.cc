// The open report's heartbeat: a task of its own that tells the service, once every HeartbeatEvery,
// that the report is still being logged. It takes the pipeline's lock only to read the report's id and
// to record a refusal, never during a request; Close cancels it and waits for it outside that lock.
#include <atomic>
#include <thread>

#include "companion/internal/pipeline/pipeline.h"

namespace pipeline {

std::string Pipeline::currentToken() const { return o_.Token ? o_.Token() : std::string(); }

// With mu_ held (or from New).
void Pipeline::startHeartbeat() {
  stopHeartbeat();
  if (!cur_ || hbCtx_.Done()) return;
  auto [ctx, cancel] = base::WithCancel(hbCtx_);
  std::lock_guard tasks(tasksMu_);
  if (hbCtx_.Done()) return;  // Close began meanwhile: it joins only what it saw
  // Tasks that ended are joined here, so a long run does not collect threads.
  std::erase_if(tasks_, [](std::unique_ptr<Beat>& b) {
    if (!b->Finished.load()) return false;
    b->Thread.join();
    return true;
  });
  hb_ = std::move(cancel);
  hbRefused_.reset();
  auto b = std::make_unique<Beat>();
  Beat* self = b.get();
  b->Thread = std::thread([this, ctx, key = cur_->Key, self] {
    beat(ctx, key);
    self->Finished.store(true);
  });
  tasks_.push_back(std::move(b));
}

// With mu_ held. The cancelled task is not waited for.
void Pipeline::stopHeartbeat() {
  if (!hb_) return;
  (*hb_)();
  hb_.reset();
}

std::string Pipeline::openReportID(const std::string& key) const {
  std::lock_guard lock(mu_);
  if (!cur_ || cur_->Key != key) return {};
  return cur_->ReportID;
}

void Pipeline::beat(base::Context ctx, std::string key) {
  base::Duration wait = o_.HeartbeatEvery;
  bool warned = false;
  for (;;) {
    if (!o_.Sleep(ctx, wait) || ctx.Done()) return;
    wait = o_.HeartbeatEvery;
    const std::string id = openReportID(key);
    if (id.empty()) continue;  // not on the service yet, or another report is open
    const std::string token = currentToken();
    // A beat that takes longer than a period is worth nothing (the next one is due): each request gets
    // at most one period, so a hung service never holds the task past it.
    auto [call, cancel] = base::WithTimeout(ctx, o_.HeartbeatEvery);
    base::Status st = o_.Client->Heartbeat(call, id);
    cancel();
    if (st) {
      log_.Debug("heartbeat sent", {{"report", key}, {"report_id", id}});
      continue;
    }
    if (ctx.Done()) return;
    if (client::Unauthorized(st.error())) {
      // An answer to a token that was replaced while the request ran (the device was paired again)
      // says nothing about the new one: beat on with it.
      if (currentToken() == token) {
        std::lock_guard lock(mu_);
        if (hb_ && !ctx.Done()) {
          hbRefused_ = Refusal{.Err = st.error(), .Token = token};
          hb_.reset();
        }
        return;
      }
    } else if (const client::Error* e = client::AsError(st.error()); e != nullptr && e->RetryAfter > wait) {
      wait = e->RetryAfter;
    }
    if (!warned) {
      warned = true;
      log_.Warn("a heartbeat did not land; trying again on the next tick",
                {{"report", key}, {"report_id", id}, {"err", st.error()}});
    }
  }
}

std::optional<Refusal> Pipeline::HeartbeatRefused() {
  std::lock_guard lock(mu_);
  std::optional<Refusal> r = std::move(hbRefused_);
  hbRefused_.reset();
  return r;
}

void Pipeline::ResumeHeartbeat() {
  std::lock_guard lock(mu_);
  if (!cur_ || cur_->Closed || completing_ != nullptr || hb_) return;
  startHeartbeat();
}

// Cancels every heartbeat task and every request in flight, then waits for the tasks. Takes no
// pipeline lock: a task may be waiting for it to read the report's id.
void Pipeline::stopTasks() {
  hbStop_();
  std::vector<std::unique_ptr<Beat>> tasks;
  {
    std::lock_guard lock(tasksMu_);
    for (auto& [id, cancel] : calls_) cancel();
    tasks.swap(tasks_);
  }
  for (auto& b : tasks) {
    if (b->Thread.joinable()) b->Thread.join();
  }
}

}  // namespace pipeline
