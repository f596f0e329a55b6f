// What the addon sync exchanges with the service: the exports body it sends, the verdict it gets back,
// the inbox it writes for the addon, and the two operations of the site client it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_read.h"
#include "companion/internal/addon/export.h"
#include "companion/internal/addon/inbox.h"

namespace addon {

// The JSON body of an exports upload: {"characters":[...],"outbox":<Body>}, the exports in the order
// given; "outbox" is left out without an outbox or when its Body is empty. Fails only when the outbox's
// Body is not valid JSON.
base::Result<std::string> ExportsBody(const std::vector<Export>& exports, const std::optional<Outbox>& outbox);

// The service's verdict on one raid answer of the outbox.
struct RaidAnswerResult {
  std::string Character;   // "character"
  int64_t RaidID = 0;      // "raid_id"
  int64_t AnsweredAt = 0;  // "answered_at"
  std::string Status;      // "status": "accepted", "refused" or another word
  std::string Reason;      // "reason"
};

// The service's verdict on an outbox. The keys other than "status" are kept as the JSON the service
// wrote (null when absent), for the addon sync to read as it needs.
struct OutboxResult {
  std::string Status;                 // "status"
  base::json::Value Export;           // "export"
  base::json::Value SimRequest;       // "sim_request"
  base::json::Value RosterSnapshot;   // "roster_snapshot"
  base::json::Value DroppedMembers;   // "dropped_members"
  base::json::Value RaidAnswer;       // "raid_answer"

  // A verdict word ("export", "sim_request", "roster_snapshot"); empty when absent or not a text.
  static std::string Word(const base::json::Value& v);
  // "dropped_members" when it is a whole number above 0, else 0.
  int64_t Dropped() const;
  // The entries of "raid_answer" that are objects; fields of the wrong type read as empty or 0.
  std::vector<RaidAnswerResult> RaidAnswers() const;
  // The log lines that tell the player what the service did with the outbox, in order.
  std::vector<std::string> Lines() const;
};

// The service's answer to an exports upload.
struct ExportsResult {
  int64_t Stored = 0;                   // "stored"
  std::optional<OutboxResult> Outbox;   // "outbox"
};

// Reads an ExportsResult from the answer's data (an object; missing keys stay empty).
base::Result<ExportsResult> ExportsResultFromJSON(std::string_view data);

// The addon sync's view of the site client: exactly the two operations it uses.
class API {
 public:
  virtual ~API() = default;
  virtual base::Result<Inbox> AddonInbox(const base::Context& ctx) = 0;
  virtual base::Result<ExportsResult> PostAddonExports(const base::Context& ctx,
                                                       const std::vector<Export>& exports,
                                                       const std::optional<Outbox>& outbox) = 0;
};

// The addon sync's two views of a failure. The site client's refusals carry a detail that is both;
// find them with err.As<addon::Reasoned>() and err.As<addon::Refusal>().
class Reasoned {
 public:
  virtual ~Reasoned() = default;
  // The service's message.
  virtual std::string Reason() const = 0;
};

class Refusal {
 public:
  virtual ~Refusal() = default;
  // True for a 400 answer with a non-empty complaint about the request field `field`.
  virtual bool Refuses(std::string_view field) const = 0;
};

}  // namespace addon
