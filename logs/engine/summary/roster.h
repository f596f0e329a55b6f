// Combatant rows, roster rows with roles and rates, and the engine's metric rows.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/summary/deaths.h"
#include "logs/engine/summary/facet.h"

namespace logs::engine::summary {

// The role a specialisation name gives: "tank" for a tank specialisation, "healer" for a healer one, and
// for the specialisations that tank only at times ("Feral", "Fury", "Arms") "tank" when the player took
// more damage than they dealt; "dps" otherwise. Names compare exactly.
std::string_view Role(std::string_view spec_name, int64_t damage_done, int64_t damage_taken);
// The role of a player without a specialisation, from what they did: "healer" when they healed more
// than they dealt, else "tank" when they took more than they dealt, else "dps".
std::string_view ActivityRole(int64_t damage_done, int64_t healing_done, int64_t damage_taken);

}  // namespace logs::engine::summary

namespace logs::engine::summary::internal {

class RosterFacet {
 public:
  // The "combatants" rows from Context::combatants, as a JSON array.
  void WriteCombatants(const Context& ctx, base::json::Writer& w) const;
  // The "roster" rows: one per player of the fight, sorted by GUID. Reads the damage facet's tallies and
  // active time, the death rows and the duration.
  std::vector<RosterRow> Rows(const Context& ctx, const fight::Fight& fight, const std::vector<Death>& deaths,
                              int64_t duration_ms) const;
  static void Write(base::json::Writer& w, const std::vector<RosterRow>& rows);
};

}  // namespace logs::engine::summary::internal
