// Test support for the send side of the pipeline: a pipeline over temporary folders talking to the fake
// service on the loopback interface, with a device token the test can replace, and a gate for the
// heartbeat's waits so that heartbeat tests never wait for real.
#pragma once

#include <zstd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/time.h"
#include "companion/internal/client/client.h"
#include "companion/internal/client/fake/fake.h"
#include "companion/internal/pipeline/pipeline.h"
#include "companion/internal/pipeline/testutil.h"
#include "companion/internal/queue/queue.h"
#include "companion/internal/state/state.h"
#include "companion/internal/watch/watch.h"

namespace pipeline::testing {

// Holds every heartbeat wait until the test lets it pass, and records how long each was meant to be.
class Gate {
 public:
  base::Status Sleep(const base::Context& ctx, base::Duration d) {
    std::unique_lock lock(mu_);
    waits_.push_back(d);
    cv_.notify_all();
    std::stop_callback wake(ctx.StopToken(), [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait(lock, [&] { return permits_ > 0 || ctx.Done(); });
    if (auto err = ctx.Err()) return base::Fail(*err);
    --permits_;
    return base::Ok();
  }
  // Lets `n` more waits pass.
  void Allow(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  // Waits (at most 10 s) until `n` waits have begun; false when they did not.
  bool AwaitWaits(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_.size() >= n; });
  }
  std::vector<base::Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
  std::vector<base::Duration> waits_;
};

inline std::string Frame(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// A fight bundle that the fake service accepts.
inline client::FightBundle::Encoded Bundle(int index) {
  client::FightBundle b;
  b.Summary = "{\"fight\":" + std::to_string(index) + "}";
  b.Events = "PAR1 events of fight " + std::to_string(index);
  b.Raw = client::RawRange{.StartOffset = index * 100, .EndOffset = index * 100 + 50, .SHA256 = ""};
  auto enc = b.Encode();
  EXPECT_TRUE(enc) << enc.error().message();
  return enc ? *enc : client::FightBundle::Encoded{};
}

inline std::string CompletionBody(int64_t final_offset) {
  return client::CompleteJSON(
      client::Complete{.FinalOffset = final_offset, .EngineVersion = "0.6.5", .Health = {}});
}

// A pipeline with its folders and the fake service. Nothing runs until Start.
struct Uplink {
  std::filesystem::path root, logs, queue_dir, state_dir;
  client::fake::Server site;
  std::shared_ptr<base::log::MemorySink> sink = std::make_shared<base::log::MemorySink>();
  std::unique_ptr<client::Client> api;
  std::optional<queue::Queue> q;
  std::unique_ptr<Pipeline> p;
  config::Config cfg;
  base::Time now = RigStart();
  // Options the tests choose.
  struct Extra {
    base::Duration LiveEvery{0};
    base::Duration HeartbeatEvery{0};
    std::function<base::Status(const base::Context&, base::Duration)> Sleep;
    std::function<std::vector<logger::Record>()> Records;
    int64_t RawChunk = 0;
    int64_t ReadChunk = 64 << 10;
    std::string Key;  // when set, every report gets this key
  } extra;
  client::Limits limits;
  int attempts = 2;

  explicit Uplink(const std::string& name) {
    root = TempDir(name);
    logs = root / "logs";
    queue_dir = root / "queue";
    state_dir = root / "state";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(state_dir);
    cfg.ReportVisibility = "public";
    SetToken("lwd_first");
  }
  ~Uplink() {
    if (p) p->Close();
    p.reset();
    api.reset();  // closes the client's connections, so the fake's keep-alive threads end at once
    site.Stop();
    std::filesystem::remove_all(root);
  }

  void SetToken(std::string t) {
    std::lock_guard lock(token_mu_);
    token_ = std::move(t);
  }
  std::string Token() const {
    std::lock_guard lock(token_mu_);
    return token_;
  }

  // Starts, or restarts after a crash, the pipeline (and a fresh client).
  void Start() {
    if (p) p->Close();
    p.reset();
    client::Options co;
    co.BaseURL = site.URL();
    co.Token = [this] { return Token(); };
    co.Retry = client::Retry{.MaxAttempts = attempts, .Base = std::chrono::milliseconds(1),
                             .Max = std::chrono::milliseconds(2)};
    co.Log = base::log::Logger(sink, base::log::Level::kDebug).With({{"component", "client"}});
    // Retry waits (Retry-After included) are cut short: the tests look at what is sent, not at time.
    co.Sleep = [](const base::Context& ctx, base::Duration d) {
      return ctx.Sleep(std::min<base::Duration>(d, std::chrono::milliseconds(2)));
    };
    co.Limits = limits;
    api = std::move(*client::Client::New(std::move(co)));
    auto opened = queue::Open(queue_dir);
    ASSERT_TRUE(opened) << opened.error().message();
    q = *opened;
    Options o;
    o.LiveEvery = extra.LiveEvery;
    o.HeartbeatEvery = extra.HeartbeatEvery;
    o.Sleep = extra.Sleep;
    o.Records = extra.Records;
    o.RawChunk = extra.RawChunk;
    if (!extra.Key.empty()) o.NewKey = [k = extra.Key](base::Time) { return k; };
    o.StateDir = state_dir;
    o.Client = api.get();
    o.Queue = *q;
    o.Watch = watch::New({.Dir = logs, .NewReportIdle = std::chrono::minutes(30),
                          .CompleteIdle = std::chrono::minutes(15), .ReadChunk = extra.ReadChunk});
    o.Config = cfg;
    o.Log = base::log::Logger(sink, base::log::Level::kDebug);
    o.Token = [this] { return Token(); };
    auto made = Pipeline::New(std::move(o));
    ASSERT_TRUE(made) << made.error().message();
    p = std::move(*made);
  }

  base::Status Tick() {
    base::Status st = p->Tick(now);
    now = now.Add(base::kSecond);
    return st;
  }
  base::Status Drain() { return p->Drain(base::Context()); }

  // A report record in the state folder.
  state::Report Record(const std::string& key, const std::string& report_id = "", bool closed = true) {
    state::Report r;
    r.Key = key;
    r.ReportID = report_id;
    r.LogPath = (logs / "WoWCombatLog.txt").string();
    r.Visibility = "public";
    r.StartedAt = now;
    r.LastAppend = now;
    r.Closed = closed;
    r.EngineVersion = "0.6.5";
    EXPECT_TRUE(state::Save(state_dir, r));
    return r;
  }
  void Save(const state::Report& r) { EXPECT_TRUE(state::Save(state_dir, r)); }
  state::Report Load(const std::string& key) {
    auto r = state::Load(state_dir, key);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : state::Report{};
  }

  void EnqueueRaw(const std::string& key, int64_t offset, std::string_view data) {
    auto seq = q->Enqueue(Frame(data), queue::Item{.Kind = queue::kRaw, .ReportKey = key, .Offset = offset,
                                                   .SHA256 = base::crypto::Sha256Hex(data)});
    ASSERT_TRUE(seq) << seq.error().message();
  }
  void EnqueueFight(const std::string& key, int index) {
    auto b = Bundle(index);
    auto seq = q->Enqueue(b.Bytes, queue::Item{.Kind = queue::kFight, .ReportKey = key, .FightIndex = index,
                                               .ContentType = b.ContentType});
    ASSERT_TRUE(seq) << seq.error().message();
  }
  void EnqueueComplete(const std::string& key, int64_t final_offset) {
    auto seq = q->Enqueue(CompletionBody(final_offset), queue::Item{.Kind = queue::kComplete, .ReportKey = key});
    ASSERT_TRUE(seq) << seq.error().message();
  }

  std::vector<Stored> Items() const { return ReadQueue(queue_dir); }
  // Requests the fake received whose method and path match.
  int Count(std::string_view method, std::string_view path_prefix) const {
    int n = 0;
    for (const auto& r : site.Requests()) {
      if (r.Method == method && r.Path.starts_with(path_prefix)) ++n;
    }
    return n;
  }
  // Requests the fake received with exactly this method and path.
  int CountExact(std::string_view method, std::string_view path) const {
    int n = 0;
    for (const auto& r : site.Requests()) {
      if (r.Method == method && r.Path == path) ++n;
    }
    return n;
  }
  size_t Logged(std::string_view msg) const { return sink->WithMessage(msg).size(); }

 private:
  mutable std::mutex token_mu_;
  std::string token_;
};

}  // namespace pipeline::testing
