// The addon sync: carries what the in-game addon saved to the service and brings the service's answer
// back to the addon.
//
// Every pass reads "LumivarWexal.lua" of every account of every known install (through the shared
// cache), uploads each changed file's character exports together with its outbox (unless that outbox
// needs no more sending), takes the raid answers the service answered out of the file, fetches the
// service's inbox for the addon and writes it beside each saved-variables file as
// "LumivarWexalInbox.lua". Nothing is written into a folder in which another file changed during the
// last 3 seconds, so the sync stays out of the game's way while it saves at logout.
//
//   auto sync = addon::Sync::New({.Paths = savedVariables, .API = client, .Log = log,
//                                 .Cache = cache, .StateDir = dirs.State});
//   if (auto s = sync->Poll(ctx, now); !s) ...           // on every loop step while paired
//   auto at = sync->CheckNow(ctx, now);                  // the player's inbox check
//
// Two small records in the state folder survive restarts: "addon/last-sync.json" (when the characters
// last went up, or were refused) and "addon/outbox-sent.json" (per file, the key of the last outbox that
// needs no more sending).
//
// Threads: Poll and CheckNow take turns under one run lock held across every request and file write;
// Paths is called under it, so that lock comes before any lock Paths takes. Status answers at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "companion/internal/addon/exchange.h"
#include "companion/internal/addon/inbox.h"
#include "companion/internal/addon/savedvars.h"

namespace addon {

// An outbox whose Body is longer than this is never sent.
inline constexpr size_t kOutboxLimit = 262144;
// A request carries at most this many exports and this many bytes of body (a single larger export
// travels alone).
inline constexpr size_t kBatchExports = 200;
inline constexpr size_t kBodyLimit = 921600;
// A folder in which a file changed less than this long ago is left alone.
inline constexpr base::Duration kQuiet = 3 * base::kSecond;
// The inbox is fetched at least this often while nothing else makes a fetch due.
inline constexpr base::Duration kInboxEvery = 10 * base::kMinute;

struct Options {
  // The saved-variables files to sync, in order; called once at the start of every Poll and CheckNow.
  std::function<std::vector<std::string>()> Paths;
  // The service's two addon operations; required, and outlives the Sync.
  addon::API* API = nullptr;
  // Records carry "component":"addon"; the default drops everything.
  base::log::Logger Log;
  // The inbox interval; zero: kInboxEvery.
  base::Duration Every{0};
  // Shared with the application object; none: a private one.
  std::shared_ptr<addon::Cache> Cache;
  // The data home's state folder; empty: nothing is read or written there.
  std::filesystem::path StateDir;
  // The clock; none: base::Now.
  std::function<base::Time()> Now;
};

// When an inbox check asked for by the player last fetched the inbox.
struct Checked {
  base::Time At;

  bool operator==(const Checked&) const = default;
};

// What the status document shows of the sync. A zero time means never.
struct Status {
  base::Time SeenAt;            // the newest time the service saw an export (from its acknowledgements)
  std::string SimRequestState;  // "queued", "invalid", "duplicate", "needs_premium", or as an ack said
  int64_t SentCount = 0;        // the exports of the last file that went up
  base::Time SentAt;
  std::string Refusal;          // the service's reason for refusing the last character list
  base::Time RefusedAt;
  addon::Checked Checked;

  bool operator==(const Status&) const = default;
};

// The outbox upload's sim-request verdict as the status shows it; empty for a word that leaves the
// shown state alone.
std::string SimStateOf(std::string_view sim_request);

class Sync {
 public:
  // Never fails: a state record that cannot be read is warned about and starts empty.
  static std::unique_ptr<Sync> New(Options options);
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // One pass: uploads, clearing, the inbox fetch when due, and the inbox writes owed. Gives the failed
  // requests and inbox writes joined; everything reached before a failure is kept.
  base::Status Poll(const base::Context& ctx, base::Time now);
  // Fetches the inbox whatever the time of the last fetch and writes it where the folder is quiet; gives
  // the fetch time. A failed fetch changes nothing; a failed inbox write after a good fetch is given as
  // the error, with Checked already moved to the fetch time.
  base::Result<base::Time> CheckNow(const base::Context& ctx, base::Time now);
  // A copy of the status.
  addon::Status Status() const;

 private:
  explicit Sync(Options options);

  struct Upload {
    bool outboxSent = false;
    std::optional<base::Error> err;
  };
  base::Status pass(const base::Context& ctx, base::Time now, const std::vector<std::string>& paths);
  Upload upload(const base::Context& ctx, const std::string& path);
  std::optional<base::Error> sendPlain(const base::Context& ctx, const std::vector<Export>& exports);
  void clearAnswers(const std::string& path);
  base::Result<base::Time> fetchInbox(const base::Context& ctx, base::Time now, const std::vector<std::string>& paths);
  void acked(const std::vector<Message>& messages);
  base::Status flush(base::Time now, const std::vector<std::string>& paths);
  bool quiet(const std::string& path, base::Time now) const;
  void answered(const ExportsResult& result);
  void sentList(int64_t count);
  void refusedList(const std::string& reason);
  void saveLastSync();
  void markSent(const std::string& path, const std::string& key);

  Options o_;
  base::log::Logger log_;

  std::mutex run_;
  // The fields below are used under run_ only.
  base::Time lastInbox_;
  std::set<std::string> fresh_;
  std::map<std::string, Stamp> uploaded_;
  std::map<std::string, std::vector<RaidAnswerKey>> clears_;
  std::map<std::string, std::string> sent_;
  std::set<std::pair<std::string, int64_t>> skipLogged_;
  std::set<int64_t> formatLogged_;
  std::vector<Message> messages_;
  std::string body_;
  bool rendered_ = false;
  std::map<std::string, base::Time> pending_;  // path -> since when the write is owed
  int64_t messageCount_ = 0;

  mutable std::mutex mu_;
  addon::Status status_;  // mu_
};

// Internals, visible to the tests.
namespace internal {
// How many leading exports fit into a body of `base` bytes without them.
size_t fill(std::span<const Export> exports, size_t base);
// The batches of a plain upload.
std::vector<std::vector<Export>> exportBatches(const std::vector<Export>& exports);
// The exports in own-first order for `outbox`: first those named like its character (ignoring case),
// then the others, each group in its order.
std::vector<Export> ownFirst(const std::vector<Export>& exports, const Outbox& outbox);
// The length of one export as encoded in a body.
size_t encodedLength(const Export& e);
}  // namespace internal

}  // namespace addon
