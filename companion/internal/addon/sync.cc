/*
 * Uploads each account's character exports and outbox to the site, and brings the site's inbox
 * back into the addon's folder. Poll runs a pass (uploads, removal of answered raid answers, then
 * an inbox fetch when one is due) and afterwards flushes the waiting inbox writes; CheckNow does
 * only the fetch and the flush. Both hold run_ throughout, which keeps the per-path records to one
 * run at a time, while mu_ covers just the status that other threads read. Edits to the addon's
 * files wait until their folder has been quiet for kQuiet.
 */
#include "companion/internal/addon/sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "base/dir.h"
#include "base/file.h"
#include "base/unicode.h"
#include "companion/internal/state/state.h"

namespace addon {

namespace {

// The body of an upload without exports and without an outbox: {"characters":[]}.
constexpr size_t kEmptyBody = 17;
// What an outbox adds to a body besides its own text: ,"outbox":
constexpr size_t kOutboxKey = 10;

// No errors give nullopt and a single error is passed on unchanged, so its type can still be found
// with As; several are combined into one.
std::optional<base::Error> joined(std::vector<base::Error> errs) {
  if (errs.empty()) return std::nullopt;
  if (errs.size() == 1) return errs.front();
  return base::Join(std::move(errs));
}

base::Status statusOf(std::vector<base::Error> errs) {
  if (auto e = joined(std::move(errs))) return base::Fail(*e);
  return base::Ok();
}

bool refuses(const base::Error& err, std::string_view field) {
  const Refusal* r = err.As<Refusal>();
  return r != nullptr && r->Refuses(field);
}

// Prefers the reason carried by the error and falls back to its whole message when there is none
// or it is empty.
std::string reasonOf(const base::Error& err) {
  if (const Reasoned* r = err.As<Reasoned>()) {
    if (std::string why = r->Reason(); !why.empty()) return why;
  }
  return err.message();
}

// The modification time of an lstat record, or nullopt when it does not fit a base::Time.
std::optional<base::Time> modTime(const struct stat& st) {
  int64_t ns = 0;
  // Nanoseconds since 1970 fit an int64_t for only about 292 years either way, so a file with an
  // extreme timestamp has to be caught before the multiplication wraps.
  if (__builtin_mul_overflow(static_cast<int64_t>(st.st_mtim.tv_sec), int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(st.st_mtim.tv_nsec), &ns)) {
    return std::nullopt;
  }
  return base::Time::FromUnixNanos(ns);
}

// The inbox file, or one of the temporary files its writing goes through.
bool ownInboxFile(std::string_view name) {
  if (name == kInboxFile) return true;
  const std::string prefix = std::string(kInboxFile) + ".";
  // The 3 lets the dot of ".tmp" be the dot that ends the prefix: both the inbox name plus ".tmp"
  // and the inbox name plus ".12.tmp" match.
  return name.size() >= prefix.size() + 3 && name.starts_with(prefix) && name.ends_with(".tmp");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Batches

namespace internal {

// The bytes one export adds to a body, found by encoding it alone and taking off the 17 bytes of
// the empty body. The comma between two exports is not included; fill adds it.
size_t encodedLength(const Export& e) {
  auto body = ExportsBody({e}, std::nullopt);  // without an outbox this cannot fail
  return body ? body->size() - kEmptyBody : 0;
}

// Counts how many exports from the front fit into one request whose other parts take `base` bytes.
// With a base of 17 and exports of 100 and 120 bytes, the size goes to 117 and then, with the
// comma, to 238. It stops at the first export that does not fit instead of looking for a smaller
// one behind it, so the result is always a prefix; 0 means not even the first fits.
size_t fill(std::span<const Export> exports, size_t base) {
  size_t size = base;
  size_t n = 0;
  for (const Export& e : exports) {
    if (n == kBatchExports) break;
    const size_t add = encodedLength(e) + (n > 0 ? 1 : 0);
    if (size + add > kBodyLimit) break;
    size += add;
    ++n;
  }
  return n;
}

std::vector<std::vector<Export>> exportBatches(const std::vector<Export>& exports) {
  std::vector<std::vector<Export>> out;
  size_t at = 0;
  while (at < exports.size()) {
    const std::span<const Export> rest = std::span<const Export>(exports).subspan(at);
    // An export too large for the limit still gets a batch of its own, which leaves the verdict to
    // the site and keeps the loop moving forward.
    const size_t n = std::max<size_t>(1, fill(rest, kEmptyBody));
    out.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    at += n;
  }
  return out;
}

// Moves the outbox's character to the front, because the outbox travels with the first batch. The
// name is cut at its first dash and compared without regard to case, so "zed-Realm" finds "Zed".
// The order within both groups is kept.
std::vector<Export> ownFirst(const std::vector<Export>& exports, const Outbox& outbox) {
  std::string_view own = outbox.Character;
  if (const size_t dash = own.find('-'); dash != std::string_view::npos) own = own.substr(0, dash);
  std::vector<Export> first, rest;
  for (const Export& e : exports) {
    (base::unicode::EqualFold(e.Name, own) ? first : rest).push_back(e);
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

}  // namespace internal

// Translates the site's word for a simulation request into the state kept in the status. Any other
// word gives an empty text, which answered() takes as no change.
std::string SimStateOf(std::string_view sim_request) {
  if (sim_request == "queued" || sim_request == "invalid" || sim_request == "duplicate") return std::string(sim_request);
  if (sim_request == "premium_required") return "needs_premium";
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Building

Sync::Sync(Options options) : o_(std::move(options)) {}

// Fills in defaults and restores what earlier runs recorded in StateDir; an empty StateDir keeps
// everything in memory. A record that cannot be read is logged and treated as empty, so an outbox
// the site has already answered may go up once more. API gets no default and has to be set by the
// caller.
std::unique_ptr<Sync> Sync::New(Options options) {
  if (options.Every <= base::Duration::zero()) options.Every = kInboxEvery;
  if (!options.Cache) options.Cache = std::make_shared<addon::Cache>();
  if (!options.Now) options.Now = [] { return base::Now(); };
  if (!options.Paths) options.Paths = [] { return std::vector<std::string>(); };
  std::unique_ptr<Sync> s(new Sync(std::move(options)));
  s->log_ = s->o_.Log.With({{"component", "addon"}});
  if (!s->o_.StateDir.empty()) {
    if (auto sent = state::LoadOutboxSent(s->o_.StateDir); sent) {
      s->sent_ = std::move(*sent);
    } else {
      s->log_.Warn("could not read which outboxes the site has answered; starting over", {{"err", sent.error()}});
    }
    if (auto last = state::LoadLastSync(s->o_.StateDir); last) {
      s->status_.SentCount = last->Count;
      s->status_.SentAt = last->At;
      s->status_.Refusal = last->Refusal;
      s->status_.RefusedAt = last->RefusedAt;
    } else {
      s->log_.Warn("could not read when the characters last went up; starting over", {{"err", last.error()}});
    }
  }
  return s;
}

// ---------------------------------------------------------------------------------------------------
// Entry points

base::Status Sync::Poll(const base::Context& ctx, base::Time now) {
  std::lock_guard run(run_);
  const std::vector<std::string> paths = o_.Paths();
  std::vector<base::Error> errs;
  if (auto s = pass(ctx, now, paths); !s) errs.push_back(s.error());
  // The flush runs even when the pass failed, since inbox writes from an earlier fetch may still
  // be waiting for a quiet folder.
  if (auto s = flush(now, paths); !s) errs.push_back(s.error());
  return statusOf(std::move(errs));
}

base::Result<base::Time> Sync::CheckNow(const base::Context& ctx, base::Time now) {
  std::lock_guard run(run_);
  const std::vector<std::string> paths = o_.Paths();
  auto at = fetchInbox(ctx, now, paths);
  if (!at) return base::Fail(at.error());
  {
    std::lock_guard lock(mu_);
    // Set before the flush, so the check counts as made even if writing the inbox then fails.
    status_.Checked.At = *at;
  }
  if (auto s = flush(now, paths); !s) return base::Fail(s.error());
  return *at;
}

Status Sync::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// ---------------------------------------------------------------------------------------------------
// A pass

base::Status Sync::pass(const base::Context& ctx, base::Time now, const std::vector<std::string>& paths) {
  std::vector<base::Error> errs;
  bool outboxWent = false;
  for (const std::string& path : paths) {
    Upload u = upload(ctx, path);
    if (u.err) errs.push_back(*u.err);
    outboxWent = outboxWent || u.outboxSent;
  }
  // Clearing waits for a quiet folder so that the rewrite does not run into the game's own
  // writing. Until then the keys stay in clears_ for a later pass.
  for (const std::string& path : paths) {
    auto it = clears_.find(path);
    if (it != clears_.end() && !it->second.empty() && quiet(path, now)) clearAnswers(path);
  }
  std::vector<std::string> settled;
  for (const std::string& path : fresh_) {
    if (quiet(path, now)) settled.push_back(path);
  }
  // The fetch is skipped only when no outbox went up, no freshly uploaded path has settled, and
  // the last fetch is younger than Every. A sent outbox or a settled upload therefore brings the
  // inbox ahead of schedule.
  if (!outboxWent && settled.empty() && !lastInbox_.IsZero() && now.Sub(lastInbox_) < o_.Every) {
    return statusOf(std::move(errs));
  }
  if (auto at = fetchInbox(ctx, now, paths); !at) {
    errs.push_back(at.error());
    return statusOf(std::move(errs));
  }
  // Forgotten only after a successful fetch; on failure the paths stay fresh and the next pass
  // asks again.
  for (const std::string& path : settled) fresh_.erase(path);
  return statusOf(std::move(errs));
}

// Sends the exports in batches and stops at the first failure; batches already sent stay sent. An
// empty list makes no request.
std::optional<base::Error> Sync::sendPlain(const base::Context& ctx, const std::vector<Export>& exports) {
  for (const std::vector<Export>& batch : internal::exportBatches(exports)) {
    if (auto r = o_.API->PostAddonExports(ctx, batch, std::nullopt); !r) return r.error();
  }
  return std::nullopt;
}

// Sends one file's exports, with its outbox in the first request when that is new and fits. A file
// without exports sends nothing, not even its outbox, and one whose stamp matches the last
// finished upload is passed over. The result can carry both outboxSent and an error, when the
// outbox arrived but a later batch did not.
Sync::Upload Sync::upload(const base::Context& ctx, const std::string& path) {
  Upload out;
  auto read = o_.Cache->Saved(path);
  if (!read) {
    if (!read.error().Is(base::file::kNotExist)) {
      log_.Warn("could not read the addon's saved variables", {{"path", path}, {"err", read.error()}});
    }
    return out;
  }
  const SavedVariables& saved = *read->Saved;
  const std::vector<Export>& exports = saved.Exports;
  if (exports.empty()) return out;
  if (auto it = uploaded_.find(path); it != uploaded_.end() && it->second == read->At) return out;

  // A copy, because the cached reading is shared and read only while the outbox may be dropped
  // below.
  std::optional<Outbox> outbox = saved.Outbox;
  std::string key;
  if (outbox) {
    key = outbox->key();
    if (auto it = sent_.find(path); it != sent_.end() && it->second == key) outbox.reset();
  }

  bool tooLarge = false;
  size_t smallest = 0;
  std::optional<base::Error> err;
  if (!outbox) {
    err = sendPlain(ctx, exports);
  } else {
    const std::vector<Export> ordered = internal::ownFirst(exports, *outbox);
    // Used only for the warning below: with an outbox of 1000 bytes and a first export of 200, the
    // smallest body would be 17 + 10 + 1000 + 200 = 1227 bytes.
    smallest = kEmptyBody + kOutboxKey + outbox->Body.size() + internal::encodedLength(ordered.front());
    size_t first = 0;
    if (outbox->Body.size() <= kOutboxLimit) first = internal::fill(ordered, kEmptyBody + kOutboxKey + outbox->Body.size());
    if (first == 0) {
      tooLarge = true;
      err = sendPlain(ctx, exports);
    } else {
      const std::vector<Export> batch(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(first));
      auto r = o_.API->PostAddonExports(ctx, batch, outbox);
      if (!r && refuses(r.error(), "outbox")) {
        log_.Warn("The site could not read the outbox, so it will not be sent again", {{"path", path}, {"err", r.error()}});
        // Recording the key as sent keeps this outbox from being offered again until its content
        // gives a different key. The exports then go up without it, all of them, since the refused
        // request counts for none.
        markSent(path, key);
        err = sendPlain(ctx, exports);
      } else if (!r) {
        err = r.error();
      } else {
        out.outboxSent = true;
        // Recorded before the remaining exports are sent, so a failure there makes the next pass
        // repeat the exports but not the outbox.
        markSent(path, key);
        answered(*r);
        if (r->Outbox) {
          std::vector<RaidAnswerKey> clears;
          for (const RaidAnswerResult& a : r->Outbox->RaidAnswers()) {
            // Only answers with a final verdict are taken out of the file; one with any other
            // status stays in the outbox.
            if (a.Status == "accepted" || a.Status == "refused") clears.push_back({a.Character, a.RaidID, a.AnsweredAt});
          }
          if (!clears.empty()) clears_[path] = std::move(clears);
        }
        err = sendPlain(ctx, std::vector<Export>(ordered.begin() + static_cast<std::ptrdiff_t>(first), ordered.end()));
      }
    }
  }

  if (err && refuses(*err, "characters")) {
    log_.Warn("The site refused the character list, so it will be sent again only after the next logout",
              {{"path", path}, {"err", *err}});
    refusedList(reasonOf(*err));
    // The refused stamp is recorded like a finished upload, otherwise every pass would send the
    // same list again.
    uploaded_[path] = read->At;
    fresh_.insert(path);
    return out;
  }
  if (err) {
    out.err = std::move(err);
    return out;
  }
  uploaded_[path] = read->At;
  fresh_.insert(path);
  log_.Info("uploaded character exports",
            {{"path", path}, {"characters", exports.size()}, {"outbox", out.outboxSent}});
  sentList(static_cast<int64_t>(exports.size()));
  if (tooLarge) {
    log_.Warn("Outbox too large to send; the character exports went up alone",
              {{"path", path},
               {"outbox_bytes", outbox->Body.size()},
               {"smallest_body_bytes", smallest},
               {"outbox_limit", kOutboxLimit},
               {"body_limit", kBodyLimit}});
    // The outbox is still present here, as tooLarge is set only where there is one. Marking its
    // key spares later uploads from measuring the same outbox and warning again.
    markSent(path, key);
  }
  return out;
}

void Sync::clearAnswers(const std::string& path) {
  // Taking the entry out first means each set of keys is tried once, whatever the outcome. The
  // caller must have found the path in clears_, as the node would otherwise be empty.
  auto node = clears_.extract(path);
  const std::vector<RaidAnswerKey> keys = std::move(node.mapped());
  auto before = o_.Cache->Saved(path);
  auto up = uploaded_.find(path);
  // True when the file is still the one last uploaded. Only then may the rewritten file be
  // recorded as uploaded too; if the game has written since, the next pass has to see the new
  // stamp and send it.
  const bool unchanged = before && up != uploaded_.end() && up->second == before->At;
  auto removed = ClearRaidAnswers(path, keys);
  if (!removed) {
    log_.Warn("could not take the answered raid answers out of the addon's file", {{"path", path}, {"err", removed.error()}});
    return;
  }
  if (*removed == 0) return;
  log_.Info("took answered raid answers out of the addon's file", {{"path", path}, {"removed", *removed}});
  if (!unchanged) return;
  auto after = o_.Cache->Saved(path);
  if (!after) return;
  uploaded_[path] = after->At;
  // Removing answers changes the raid-answer part of the key, so the new key is recorded as well;
  // the shortened outbox would otherwise look like a new one.
  if (after->Saved->Outbox) markSent(path, after->Saved->Outbox->key());
}

// ---------------------------------------------------------------------------------------------------
// The inbox

base::Result<base::Time> Sync::fetchInbox(const base::Context& ctx, base::Time now, const std::vector<std::string>& paths) {
  auto inbox = o_.API->AddonInbox(ctx);
  if (!inbox) return base::Fail(inbox.error());
  // Set before the format check, so an unknown format is asked for at the usual pace and not on
  // every pass. A failed request leaves it unchanged.
  lastInbox_ = now;
  if (inbox->Format != 0 && inbox->Format != 2) {
    if (formatLogged_.insert(inbox->Format).second) {
      log_.Warn("the site sent an inbox format this companion does not know; the addon keeps the inbox it has until the companion is updated",
                {{"format", inbox->Format}});
    }
    return now;
  }
  for (const SkippedMessage& m : inbox->Skipped) {
    if (!skipLogged_.insert({m.Type, m.Position}).second) continue;
    log_.Warn("skipped an inbox message the addon could not read", {{"type", m.Type}, {"position", m.Position}, {"why", m.Why}});
  }
  acked(inbox->Messages);
  // With unchanged messages the earlier text stays, so the time given to RenderInbox is that of
  // the fetch that brought the change.
  if (!rendered_ || inbox->Messages != messages_) {
    messages_ = inbox->Messages;
    body_ = RenderInbox(*inbox, now);
    rendered_ = true;
  }
  // A path already waiting keeps its earlier time, so the delay logged by flush counts from the
  // first fetch it waited for.
  for (const std::string& path : paths) pending_.try_emplace(path, now);
  messageCount_ = static_cast<int64_t>(inbox->Messages.size());
  return now;
}

// Takes the newest readable ack time, and the request state from the newest ack that carries one.
// An ack at 20:00 with "queued" and one at 20:05 without a state give 20:05 and "queued". Without
// a readable ack the status stays as it was.
void Sync::acked(const std::vector<Message>& messages) {
  std::optional<base::Time> newest;
  std::optional<base::Time> stateAt;
  std::string state;
  for (const Message& m : messages) {
    if (m.Type != "ack") continue;
    auto at = base::Time::ParseRFC3339(m.ExportSeenAt);
    if (!at) {
      log_.Warn("an ack carried a time that cannot be read", {{"export_seen_at", m.ExportSeenAt}});
      continue;
    }
    if (!newest || *at > *newest) newest = *at;
    if (!m.SimRequestState.empty() && (!stateAt || *at > *stateAt)) {
      stateAt = *at;
      state = m.SimRequestState;
    }
  }
  if (!newest) return;
  std::lock_guard lock(mu_);
  status_.SeenAt = *newest;
  if (stateAt) status_.SimRequestState = state;
}

base::Status Sync::flush(base::Time now, const std::vector<std::string>& paths) {
  std::vector<base::Error> errs;
  for (const std::string& path : paths) {
    auto it = pending_.find(path);
    if (it == pending_.end() || !rendered_ || !quiet(path, now)) continue;
    const base::Time since = it->second;
    // Removed before the write: a failed write is reported but not queued again here; the next
    // fetch of a known format queues the path anew.
    pending_.erase(it);
    const std::string file = InboxPath(path);
    auto wrote = WriteInbox(file, body_);
    if (!wrote) {
      errs.push_back(wrote.error());
      continue;
    }
    if (!*wrote) continue;
    const int64_t deferred = base::Milliseconds(now.Sub(since));
    if (deferred > 0) {
      log_.Info("wrote the addon inbox", {{"path", file}, {"messages", messageCount_}, {"deferred_ms", deferred}});
    } else {
      log_.Info("wrote the addon inbox", {{"path", file}, {"messages", messageCount_}});
    }
  }
  return statusOf(std::move(errs));
}

// Tells whether nothing in the file's folder was modified within the last kQuiet. The inbox and
// its temporary files are left out, or the companion's own writes would hold up the next one. A
// folder that cannot be listed counts as quiet, an entry that vanishes before lstat is skipped,
// and a modification time ahead of `now` gives a negative age and so counts as recent.
bool Sync::quiet(const std::string& path, base::Time now) const {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  auto entries = base::file::ReadDir(dir.empty() ? std::filesystem::path(".") : dir);
  if (!entries) return true;
  for (const base::file::DirEntry& e : *entries) {
    if (e.dir || ownInboxFile(e.name)) continue;
    struct stat st {};
    if (::lstat((dir / e.name).c_str(), &st) != 0) continue;
    const std::optional<base::Time> mod = modTime(st);
    if (!mod) continue;
    if (now.Sub(*mod) < kQuiet) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Verdicts and records

void Sync::answered(const ExportsResult& result) {
  if (!result.Outbox) return;
  for (const std::string& line : result.Outbox->Lines()) log_.Info(line);
  const std::string mapped = SimStateOf(OutboxResult::Word(result.Outbox->SimRequest));
  if (mapped.empty()) return;
  std::lock_guard lock(mu_);
  status_.SimRequestState = mapped;
}

void Sync::sentList(int64_t count) {
  const base::Time at = o_.Now();
  {
    std::lock_guard lock(mu_);
    status_.SentCount = count;
    status_.SentAt = at;
    status_.Refusal.clear();
    status_.RefusedAt = base::Time();
  }
  // saveLastSync locks mu_ itself, so the block above has to end first.
  saveLastSync();
}

// Leaves SentCount and SentAt alone, so the last successful upload is still shown beside the
// refusal.
void Sync::refusedList(const std::string& reason) {
  const base::Time at = o_.Now();
  {
    std::lock_guard lock(mu_);
    status_.Refusal = reason;
    status_.RefusedAt = at;
  }
  saveLastSync();
}

void Sync::saveLastSync() {
  if (o_.StateDir.empty()) return;
  state::LastSync rec;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and written after it, so a reader of the status does not wait for the
    // disk.
    rec = {.Count = status_.SentCount, .At = status_.SentAt, .Refusal = status_.Refusal, .RefusedAt = status_.RefusedAt};
  }
  if (auto s = state::SaveLastSync(o_.StateDir, rec); !s) {
    log_.Warn("could not record when the characters last went up", {{"err", s.error()}});
  }
}

void Sync::markSent(const std::string& path, const std::string& key) {
  // The entry in memory comes first: even if saving fails, this run does not send the outbox
  // again.
  sent_[path] = key;
  if (o_.StateDir.empty()) return;
  if (auto s = state::SaveOutboxSent(o_.StateDir, sent_); !s) {
    log_.Warn("could not record which outboxes the site has answered", {{"err", s.error()}});
  }
}

}  // namespace addon
