// The report pipeline as the loop drives it.
#include <utility>

#include "companion/internal/app/app.h"
#include "companion/internal/pipeline/pipeline.h"
#include "companion/internal/queue/queue.h"

namespace app {

namespace {

// Adapts the pipeline to the Reports interface. Each override passes its arguments straight on,
// and only HeartbeatRefused changes what comes back. The pipeline is owned here and is destroyed
// together with this object.
class Pipe : public Reports {
 public:
  explicit Pipe(std::unique_ptr<pipeline::Pipeline> p) : p_(std::move(p)) {}
  base::Status Tick(base::Time now) override { return p_->Tick(now); }
  std::optional<base::Error> HeartbeatRefused() override {
    // Only the Err member of the pipeline's answer crosses the interface; an empty answer stays
    // empty.
    auto r = p_->HeartbeatRefused();
    if (!r) return std::nullopt;
    return r->Err;
  }
  base::Status Live(const base::Context& ctx, base::Time now) override { return p_->Live(ctx, now); }
  base::Status Drain(const base::Context& ctx) override { return p_->Drain(ctx); }
  bool SetWatch(watch::Watcher watcher) override { return p_->SetWatch(std::move(watcher)); }
  void ResumeHeartbeat() override { p_->ResumeHeartbeat(); }
  void SetConfig(const config::Config& cfg) override { p_->SetConfig(cfg); }
  void Close() override { p_->Close(); }

 private:
  std::unique_ptr<pipeline::Pipeline> p_;
};

}  // namespace

base::Result<std::unique_ptr<Reports>> NewPipeline(ReportsParts parts) {
  // The queue is opened first because the pipeline takes it over, and a failure here ends the
  // build before a pipeline exists. The "component" field goes to the queue's logger alone.
  auto q = queue::Open(parts.QueueDir, {.Log = parts.Log.With({{"component", "uploader"}})});
  if (!q) return base::Fail(q.error());
  // parts is a by-value parameter, so its members can be moved from; Watch, Config and Token must
  // not be read from it afterwards.
  auto p = pipeline::Pipeline::New({.StateDir = parts.StateDir,
                                    .Client = parts.Client,
                                    .Queue = std::move(*q),
                                    .Watch = std::move(parts.Watch),
                                    .Config = std::move(parts.Config),
                                    .Log = parts.Log,
                                    .HeartbeatEvery = parts.HeartbeatEvery,
                                    .Token = std::move(parts.Token)});
  if (!p) return base::Fail(p.error());
  return std::unique_ptr<Reports>(std::make_unique<Pipe>(std::move(*p)));
}

}  // namespace app
