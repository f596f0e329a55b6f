// The send side of the pipeline: settles reports with the service and sends the upload queue's items,
// oldest first. Every request and every state file read and write here runs without the pipeline's
// lock; the lock is taken only to copy the open report and to write the service's answers back.
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "companion/internal/pipeline/pipeline.h"

namespace pipeline {

namespace {

// An answer of the service that settles the matter: any status but 401, 403, 408, 429 and 5xx. Such
// a request fails the same way however often it is sent again.
bool Refused(const base::Error& err) {
  const client::Error* e = client::AsError(err);
  if (e == nullptr) return false;
  const int s = e->Status;
  return s != 401 && s != 403 && s != 408 && s != 429 && s < 500;
}

// An open report that waits for its logger before it is created on the service: automatic, nothing
// detected, no fight yet. Its first queued item creates it.
bool AwaitingLogger(const state::Report& r) {
  return r.ReportID.empty() && r.Auto && r.DetectedName.empty() && r.Fights == 0;
}

base::Result<client::Complete> ParseComplete(std::string_view body) {
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("the completion is not a JSON object");
  client::Complete c;
  auto off = j.find("final_offset");
  if (off == j.end() || !off->is_number_integer()) return base::Fail("the completion has no final offset");
  c.FinalOffset = off->get<int64_t>();
  if (c.FinalOffset < 0) return base::Fail("the completion's final offset is negative");
  auto ver = j.find("engine_version");
  if (ver == j.end() || !ver->is_string()) return base::Fail("the completion has no engine version");
  c.EngineVersion = ver->get<std::string>();
  auto health = j.find("health");
  if (health == j.end()) return base::Fail("the completion has no health");
  auto h = logs::engine::session::HealthFromValue(*health);
  if (!h) return base::Fail(base::Wrap(h.error(), "the completion's health"));
  c.Health = std::move(*h);
  return c;
}

}  // namespace

base::Status Pipeline::Drain(const base::Context& parent) {
  uint64_t call = 0;
  const base::Context ctx = callContext(parent, &call);
  struct EndCall {
    Pipeline* p;
    uint64_t id;
    ~EndCall() { p->endCall(id); }
  } end{this, call};

  std::optional<state::Report> open = openCopy();
  // Answers whose save failed earlier are written now (a report's Done mark, a created report's id).
  std::vector<std::string> owed;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, settled] : settled_) owed.push_back(key);
  }
  for (const std::string& key : owed) {
    if (open && open->Key == key) continue;
    if (auto rec = state::Load(o_.StateDir, key)) (void)settle(ctx, *rec);
  }
  if (open && !AwaitingLogger(*open)) {
    if (auto st = settle(ctx, *open); !st) {
      // A report the service will not create blocks nothing else: its own items are dropped as
      // they come up, older reports' items still go out.
      bool refused = false;
      {
        std::lock_guard lock(mu_);
        refused = refused_.contains(open->Key);
      }
      if (!refused) return st;
    }
  }
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    // The queue sets aside a meta file that does not parse and hands out the next item.
    auto lease = o_.Queue->Head();
    if (!lease) {
      if (lease.error().Is(queue::ErrEmpty)) return base::Ok();
      return base::Fail(lease.error());
    }
    if (auto st = send(ctx, *lease); !st) return st;
  }
}

std::optional<state::Report> Pipeline::openCopy() const {
  std::lock_guard lock(mu_);
  return cur_;
}

base::Status Pipeline::settle(const base::Context& ctx, state::Report& r) {
  const state::Report stored = r;
  bool owed = false;
  {
    std::lock_guard lock(mu_);
    if (!r.Refused.empty()) refused_.emplace(r.Key, r.Refused);
    if (auto it = refused_.find(r.Key); it != refused_.end()) {
      return base::Fail("the server refused to create report {}: {}", r.Key, it->second);
    }
    if (auto it = settled_.find(r.Key); it != settled_.end()) {
      const Settled& s = it->second;
      if (r.ReportID.empty()) r.ReportID = s.ReportID;
      if (s.LoggingCharacter) r.LoggingCharacter = s.LoggingCharacter;
      r.Credited = r.Credited || s.Credited;
      r.Auto = s.Auto;
      r.Done = r.Done || s.Done;
      owed = true;
    }
  }
  resolve(r);
  if (r.ReportID.empty()) {
    if (auto st = create(ctx, r); !st) return st;
  }
  base::Status credited = credit(ctx, r);
  const bool changed = owed || r.ReportID != stored.ReportID || r.Credited != stored.Credited ||
                       r.Auto != stored.Auto || r.LoggingCharacter != stored.LoggingCharacter ||
                       r.Done != stored.Done;
  if (changed) {
    if (auto st = state::Save(o_.StateDir, r); !st) {
      // The service's answers stay in memory and go into the file with a later save; the uploads go
      // on meanwhile.
      bool first = false;
      {
        std::lock_guard lock(mu_);
        first = !settled_.contains(r.Key);
        settled_[r.Key] = Settled{.ReportID = r.ReportID, .LoggingCharacter = r.LoggingCharacter,
                     .Credited = r.Credited, .Auto = r.Auto, .Done = r.Done};
      }
      if (first) {
        ulog_.Error("could not save a report's state; the service's answers are kept until a save succeeds",
                    {{"report", r.Key}, {"err", st.error()}});
      }
    } else {
      std::lock_guard lock(mu_);
      settled_.erase(r.Key);
    }
  }
  adopt(r);
  return credited;
}

void Pipeline::resolve(state::Report& r) {
  if (!r.Auto || r.LoggingCharacter || r.DetectedName.empty()) return;
  const std::vector<logger::Record> records = o_.Records ? o_.Records() : std::vector<logger::Record>{};
  logger::Judgement j = logger::Judge(r.DetectedName, r.DetectedRealm, r.DetectedClass, records);
  if (j.Reason == logger::KnownCharacter) {
    r.LoggingCharacter = j.Character;
    ulog_.Info("the log is a known character's", {{"report", r.Key}, {"character", j.Character.Key()}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!noted_.insert(r.Key).second) return;
  }
  ulog_.Info(logger::Unmatched(j.Reason, r.DetectedName), {{"report", r.Key}});
}

base::Status Pipeline::create(const base::Context& ctx, state::Report& r) {
  auto made = o_.Client->CreateReport(ctx, client::CreateReport{.Title = r.Title,
                                                                .Visibility = r.Visibility,
                                                                .Zone = r.Zone,
                                                                .LoggingCharacter = r.LoggingCharacter});
  if (!made) {
    if (Refused(made.error())) {
      bool first = false;
      {
        std::lock_guard lock(mu_);
        first = refused_.emplace(r.Key, made.error().message()).second;
      }
      if (first) {
        ulog_.Error("the server refused to create a report; its uploads are dropped",
                    {{"report", r.Key}, {"err", made.error()}});
        // Kept in the report's state, so that no later run asks again.
        r.Refused = made.error().message();
        if (auto st = state::Save(o_.StateDir, r); !st) {
          ulog_.Warn("could not record the refusal in the report's state", {{"report", r.Key}, {"err", st.error()}});
        }
        adopt(r);
      }
    }
    return base::Fail(made.error());
  }
  r.ReportID = made->ID;
  if (r.LoggingCharacter) r.Credited = true;
  ulog_.Info("a report was created", {{"report", r.Key}, {"report_id", r.ReportID}});
  return base::Ok();
}

base::Status Pipeline::credit(const base::Context& ctx, state::Report& r) {
  if (!r.Auto || r.Credited || !r.LoggingCharacter || r.ReportID.empty()) return base::Ok();
  const std::string character = r.LoggingCharacter->Key();
  auto st = o_.Client->UpdateReport(ctx, r.ReportID, client::UpdateReport{.LoggingCharacter = r.LoggingCharacter});
  if (st) {
    r.Credited = true;
    ulog_.Info("a report was credited to its logger",
               {{"report", r.Key}, {"report_id", r.ReportID}, {"character", character}});
    return base::Ok();
  }
  if (Refused(st.error())) {
    ulog_.Error("the server refused the logging character; the report stays uncredited",
                {{"report", r.Key}, {"character", character}, {"err", st.error()}});
    r.Auto = false;
    return base::Ok();
  }
  return st;
}

void Pipeline::adopt(const state::Report& r) {
  std::lock_guard lock(mu_);
  if (!cur_ || cur_->Key != r.Key) return;
  cur_->ReportID = r.ReportID;
  cur_->LoggingCharacter = r.LoggingCharacter;
  cur_->Credited = r.Credited;
  cur_->Auto = r.Auto;
  if (r.Done) cur_->Done = true;
  if (!r.Refused.empty()) cur_->Refused = r.Refused;
  if (std::string label = detectedLabel(*cur_); !label.empty()) lastDetected_ = std::move(label);
}

base::Status Pipeline::send(const base::Context& ctx, queue::Lease& lease) {
  const queue::Item& item = lease.Item;
  const int fight = item.Kind == queue::kFight ? item.FightIndex : 0;

  // The record: the open report's own copy is newer than its file.
  std::optional<state::Report> rec;
  {
    std::lock_guard lock(mu_);
    if (cur_ && cur_->Key == item.ReportKey) rec = cur_;
  }
  if (!rec) {
    auto loaded = state::Load(o_.StateDir, item.ReportKey);
    if (!loaded) {
      if (loaded.error().Is(base::file::kNotExist)) {
        ulog_.Error("dropping a queued item whose report state is gone",
                    {{"report", item.ReportKey}, {"kind", item.Kind}, {"err", loaded.error()}});
        return lease.Drop();
      }
      if (item.Attempts + 1 < 20) {
        base::Error err = base::Wrapf(loaded.error(), "read the state of report {}", item.ReportKey);
        if (auto st = lease.Fail(err); !st) return st;
        return base::Fail(err);
      }
      ulog_.Error("dropping a queued item whose report state never became readable",
                  {{"report", item.ReportKey},
                   {"kind", item.Kind},
                   {"attempts", item.Attempts + 1},
                   {"err", loaded.error()}});
      return lease.Drop();
    }
    rec = std::move(*loaded);
  }

  {
    bool refused = false;
    {
      std::lock_guard lock(mu_);
      refused = !rec->Refused.empty() || refused_.contains(item.ReportKey);
    }
    if (refused) {
      // The refusal itself was logged once; its items go quietly.
      ulog_.Debug("dropping an item of a report the server refused",
                  {{"report", item.ReportKey}, {"kind", item.Kind}, {"fight", fight}});
      return lease.Drop();
    }
  }

  if (auto st = settle(ctx, *rec); !st) return failed(lease, st.error());

  base::Result<client::Stored> stored = client::StoredNow;
  if (item.Kind == queue::kRaw) {
    stored = o_.Client->PutRaw(ctx, rec->ReportID, item.Offset, item.SHA256, lease.Body);
  } else if (item.Kind == queue::kFight) {
    stored = o_.Client->PutFight(ctx, rec->ReportID, item.FightIndex, item.ContentType, lease.Body);
  } else if (item.Kind == queue::kComplete) {
    auto c = ParseComplete(lease.Body);
    if (!c) {
      ulog_.Error("dropping an unreadable completion", {{"report", item.ReportKey}, {"err", c.error()}});
      return lease.Drop();
    }
    if (auto st = o_.Client->Complete(ctx, rec->ReportID, *c); !st) stored = std::unexpected(st.error());
  } else {
    ulog_.Error("dropping a queued item of an unknown kind", {{"kind", item.Kind}});
    return lease.Drop();
  }
  if (!stored) return failed(lease, stored.error());

  if (*stored == client::AlreadyHeld) {
    ulog_.Debug("the server already held this item", {{"report", item.ReportKey},
                                                       {"report_id", rec->ReportID},
                                                       {"kind", item.Kind},
                                                       {"fight", fight},
                                                       {"offset", item.Offset}});
  }
  if (item.Kind == queue::kComplete) {
    // The service holds the completion: the item goes whatever becomes of the mark, so the completion
    // is never sent twice; a mark that cannot be written now is kept and written by a later drain.
    rec->Done = true;
    if (auto st = state::Save(o_.StateDir, *rec); !st) {
      ulog_.Error("could not mark a completed report done; the mark is written later",
                  {{"report", item.ReportKey}, {"err", st.error()}});
      std::lock_guard lock(mu_);
      settled_[rec->Key] = Settled{.ReportID = rec->ReportID, .LoggingCharacter = rec->LoggingCharacter,
                   .Credited = rec->Credited, .Auto = rec->Auto, .Done = true};
    } else {
      std::lock_guard lock(mu_);
      settled_.erase(rec->Key);
    }
    adopt(*rec);
  }
  return lease.Ack();
}

base::Status Pipeline::failed(queue::Lease& lease, const base::Error& failure) {
  if (Refused(failure)) {
    ulog_.Error("dropping an item the server refused",
                {{"report", lease.Item.ReportKey},
                 {"kind", lease.Item.Kind},
                 {"fight", lease.Item.Kind == queue::kFight ? lease.Item.FightIndex : 0},
                 {"err", failure}});
    return lease.Drop();
  }
  if (auto st = lease.Fail(failure); !st) return st;
  return base::Fail(failure);
}

// ---------------------------------------------------------------------------------------------------
// Requests that Close can cut short

base::Context Pipeline::callContext(const base::Context& parent, uint64_t* id) {
  auto [ctx, cancel] = base::WithCancel(parent);
  std::lock_guard lock(tasksMu_);
  if (hbCtx_.Done()) {
    cancel();
    *id = 0;
    return ctx;
  }
  *id = ++nextCall_;
  calls_.emplace(*id, std::move(cancel));
  return ctx;
}

void Pipeline::endCall(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(tasksMu_);
  if (auto it = calls_.find(id); it != calls_.end()) {
    it->second();
    calls_.erase(it);
  }
}

}  // namespace pipeline
