// Encounter mechanics tables: one table per boss encounter, built into the program as JSON files.
//
// A table lists the mechanics of an encounter that players should avoid, endure, interrupt or
// dispel, the phases after the first with what starts each, and downtime windows. The built-in
// tables are checked once when the program starts (a broken one stops it), and `Load` hands every
// caller a freshly parsed copy, so tables carry no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace logs::engine::mechanics {

// What a player should do about a mechanic. JSON: "avoidable", "unavoidable", "interrupt", "dispel".
enum class Kind : uint8_t { kAvoidable, kUnavoidable, kInterrupt, kDispel };
std::string_view String(Kind kind);
// The kind named by `text`, or nullopt when the text names none.
std::optional<Kind> KindFromString(std::string_view text);

// The event of a spell trigger. JSON "on": "cast_start", "cast_success", "aura_applied",
// "aura_removed"; kNone is the absent "on" of a health trigger and writes as "".
enum class SpellEvent : uint8_t { kNone, kCastStart, kCastSuccess, kAuraApplied, kAuraRemoved };
std::string_view String(SpellEvent on);

// One scored mechanic ("mechanics" row).
struct Mechanic {
  int64_t SpellID = 0;
  std::string Name;
  mechanics::Kind Kind = mechanics::Kind::kAvoidable;
  std::string Note;
  // Spell ids whose damage or healing is this mechanic's effect; read for "interrupt" and "dispel".
  std::vector<int64_t> Effects;
  std::string Role;

  // "effects" when not empty, else just the mechanic's own spell id. The span points into this
  // mechanic: it stays valid while the mechanic is neither moved nor changed.
  std::span<const int64_t> EffectIDs() const;
};

// What starts a phase or a downtime window: a spell trigger (SpellID above 0 with On) or a health
// trigger (HealthPct in (0, 100] of the unit named like the table).
struct PhaseStart {
  int64_t SpellID = 0;
  SpellEvent On = SpellEvent::kNone;
  double HealthPct = 0;
};

// A phase after the first.
struct Phase {
  std::string Name;
  PhaseStart Starts;
};

// A window in which the boss cannot be damaged. Validated and kept; nothing else reads it.
struct Downtime {
  PhaseStart Trigger;
  int64_t DurationMS = 0;
  std::string Note;
};

// One encounter's table.
struct Table {
  int64_t EncounterID = 0;
  std::string Name;
  std::vector<Mechanic> Mechanics;
  std::vector<Phase> Phases;
  std::vector<mechanics::Downtime> Downtime;

  // The first mechanic in table order whose spell id is `spell_id`, or null. The pointer lives as
  // long as the table's mechanics list is not changed.
  const Mechanic* Lookup(int64_t spell_id) const;
};

// Reads a table from a JSON document and validates it; the first failure is returned.
base::Result<Table> Parse(std::string_view json);

// The built-in table of an encounter, parsed anew on each call, or nullopt when there is none.
std::optional<Table> Load(int64_t encounter_id);

// Validates every built-in table. The program runs this itself before main and stops on failure;
// it is exposed for tests and tools.
base::Status CheckBuiltins();

}  // namespace logs::engine::mechanics
