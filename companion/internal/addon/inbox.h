// The service's inbox for the addon: its messages, read leniently (a message that cannot be read is set
// aside and costs none of the others), and the Lua file "LumivarWexalInbox.lua" that the game loads
// beside the addon's saved variables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace addon {

inline constexpr std::string_view kInboxName = "LumivarWexalInbox";
inline constexpr std::string_view kInboxFile = "LumivarWexalInbox.lua";

struct WeightEntry {
  std::string Stat;   // "stat"
  double Weight = 0;  // "weight"
  bool operator==(const WeightEntry&) const = default;
};

struct SimSlot {
  std::string Slot;    // "slot"
  int64_t ItemID = 0;  // "item_id"
  double Delta = 0;    // "delta"
  bool operator==(const SimSlot&) const = default;
};

struct LastRaidBoss {
  std::string Name;                            // "name"
  int64_t Percentile = 0;                      // "percentile"
  std::string BiggestLoss;                     // "biggest_loss"
  int64_t LossSeconds = 0;                     // "loss_seconds"
  int64_t Deaths = 0;                          // "deaths"
  std::vector<std::string> ConsumablesMissed;  // "consumables_missed"
  bool operator==(const LastRaidBoss&) const = default;
};

struct LootItemValue {
  double Value = 0;      // "value"
  std::string Unit;      // "unit"
  bool Planned = false;  // "planned"
  bool operator==(const LootItemValue&) const = default;
};

struct RosterSignups {
  int64_t In = 0;         // "in"
  int64_t Late = 0;       // "late"
  int64_t Bench = 0;      // "bench"
  int64_t Maybe = 0;      // "maybe"
  int64_t Out = 0;        // "out"
  int64_t NotSigned = 0;  // "none"
  bool operator==(const RosterSignups&) const = default;
};

struct RosterRole {
  std::string Role;               // "role"
  int64_t Coming = 0;             // "coming"
  int64_t Late = 0;               // "late"
  std::optional<int64_t> Wanted;  // "wanted"
  bool operator==(const RosterRole&) const = default;
};

struct RosterJobs {
  int64_t Held = 0;   // "held"
  int64_t Total = 0;  // "total"
  bool operator==(const RosterJobs&) const = default;
};

struct RosterMember {
  std::string Name;    // "name"
  std::string Class;   // "class"
  std::string Answer;  // "answer"
  std::string Role;    // "role"
  bool operator==(const RosterMember&) const = default;
};

struct RosterAssignment {
  std::string Encounter;             // "encounter"
  std::string Label;                 // "label"
  int64_t Count = 0;                 // "count"
  std::vector<std::string> Holders;  // "holders"
  bool operator==(const RosterAssignment&) const = default;
};

// One inbox message. The JSON key of each field is its name in lower case with underscores; an
// optional field is absent when the service sent null or nothing.
struct Message {
  std::string Type;       // "type"
  std::string Character;  // "character"
  // upgrade
  std::string Slot;
  int64_t ItemID = 0;
  std::string ItemName;
  std::string Source;
  double Delta = 0;
  std::string Unit;
  // weights, sim_result
  std::string Spec;
  std::vector<WeightEntry> Weights;
  std::vector<std::string> Caps;
  std::optional<double> DPSPerPoint;  // "dps_per_point"
  std::optional<double> DPS;          // "dps"
  std::optional<double> Error;        // "error"
  std::string GeneratedAt;
  std::optional<std::vector<SimSlot>> Slots;
  // last_raid
  std::string ReportID;
  std::string Date;
  std::string Zone;
  std::string ZoneKey;
  std::vector<LastRaidBoss> Bosses;
  // loot_values, raid_roster
  std::string Raid;
  std::map<int64_t, LootItemValue> Items;  // by item id
  // guild
  std::string GuildName;
  std::string ClaimState;
  int64_t PendingApprovals = 0;
  std::string Rank;
  // raid_roster
  int64_t RaidID = 0;
  std::string Title;
  std::string StartsAt;
  std::optional<int64_t> Size;
  std::optional<RosterSignups> Signups;
  std::vector<RosterRole> Roles;
  std::optional<RosterJobs> Jobs;
  std::optional<std::vector<RosterMember>> Members;
  std::optional<std::vector<RosterAssignment>> Assignments;
  // ack
  std::string ExportSeenAt;
  std::string SimRequestState;
  std::string RequestedAt;
  // a message of a type this build does not know: its other keys, texts and numbers
  std::map<std::string, std::variant<std::string, double>> Extra;

  bool operator==(const Message&) const = default;
};

// A message that could not be read.
struct SkippedMessage {
  int64_t Position = 0;  // in the service's list, from 1
  std::string Type;      // its "type" when that was a text
  std::string Why;

  bool operator==(const SkippedMessage&) const = default;
};

// The service's inbox for the addon.
struct Inbox {
  int64_t Format = 0;                   // "format"
  std::string GeneratedAt;              // "generated_at"
  std::vector<Message> Messages;        // "messages", in the service's order; left out of JSON when empty
  std::vector<SkippedMessage> Skipped;  // never part of JSON

  // Reads the inbox document (an object; missing keys stay empty, null is the empty inbox). Fails only
  // when the document itself cannot be read; each message that cannot be read goes to Skipped.
  static base::Result<Inbox> FromJSON(std::string_view data);
  // {"format":...,"generated_at":...,"messages":[...]}, each message without its empty fields.
  std::string ToJSON() const;
};

// The bytes of the inbox file for an inbox fetched at `at`.
std::string RenderInbox(const Inbox& inbox, base::Time at);

// The inbox file beside a saved-variables file.
std::string InboxPath(std::string_view saved_variables_path);

// Writes the inbox file at `path` (whose name must be "LumivarWexalInbox.lua") unless it already holds
// exactly `data`; gives whether it wrote. The file is replaced in one step, so the game reads either the
// old or the new file.
base::Result<bool> WriteInbox(const std::string& path, std::string_view data);

// Texts and numbers as the inbox file writes them.
std::string quote(std::string_view s);
std::string formatFloat(double v);

}  // namespace addon
