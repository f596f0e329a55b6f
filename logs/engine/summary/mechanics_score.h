// Scoring an encounter against its mechanics table: who was hit by what should be avoided or endured,
// how often the spells to interrupt were cast and stopped, what the mechanics' effects did, and how
// often the debuffs to dispel landed and were removed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "logs/engine/mechanics/mechanics.h"
#include "logs/engine/summary/aura.h"
#include "logs/engine/summary/casts.h"
#include "logs/engine/summary/deaths.h"
#include "logs/engine/summary/facet.h"

namespace logs::engine::summary::internal {

// The rows of one snapshot that the mechanics block reads.
struct MechanicsInputs {
  const std::vector<Death>& deaths;
  const std::vector<AuraTrack>& auras;
  const std::vector<CastRow>& casts;
  const std::vector<ExchangeRow>& interrupts;
  const std::vector<ExchangeRow>& dispels;
};

// One player hit by one mechanic.
struct MechanicHit {
  std::string GUID;
  std::string Name;  // display name when the record was made
  int64_t Hits = 0;  // fully absorbed hits included
  int64_t Damage = 0;
  int64_t FirstMS = 0;
  int64_t LastMS = 0;
  int64_t Absorbed = 0;
  bool Killed = false;  // a death of this player had this mechanic's spell as its killing blow
};

// One mechanic of the table with its score; which numbers are filled depends on the kind.
struct MechanicRow {
  int64_t SpellID = 0;
  std::string Name;
  mechanics::Kind Kind = mechanics::Kind::kAvoidable;
  std::string Note;
  std::string Role;
  std::vector<MechanicHit> Players;  // avoidable, unavoidable: by damage descending, then GUID
  int64_t Casts = 0;                 // interrupt: never below Stopped
  int64_t Stopped = 0;               // interrupt
  int64_t Applied = 0;               // dispel: debuff applications on players
  int64_t Dispelled = 0;             // dispel
  int64_t Damage = 0;                // interrupt, dispel: effect damage
  int64_t Healed = 0;                // interrupt, dispel: effect healing
};

struct MechanicsBlock {
  bool TableFound = false;
  std::vector<MechanicRow> Rows;

  void WriteJSON(base::json::Writer& w) const;
};

class MechanicsFacet {
 public:
  // From DamageFacet: every "damage" event, and every "missed" ABSORB with an amount.
  void NoteHit(Context& ctx, const event::Event& ev);
  void NoteAbsorb(Context& ctx, const event::Event& ev);
  // Casts of the spells to interrupt, interrupts of them, and the damage and healing of effects.
  void NoteCast(Context& ctx, const event::Event& ev) {
    if (ctx.opt().Mechanics != nullptr) noteCast(ctx, ev);
  }

  // The score of every mechanic of the table; "table_found" false without a table. Reads only.
  MechanicsBlock Block(const Context& ctx, const MechanicsInputs& in) const;
  // The "mechanics" object: "table_found" and "rows".
  void WriteBlock(const Context& ctx, const MechanicsInputs& in, base::json::Writer& w) const;

 private:
  // A recorded cast of a spell to interrupt. `stopped` is a flag of its own rather than the time of the
  // interrupt, so that an interrupt stamped with the zero time still counts.
  struct Cast {
    base::Time start;
    bool stopped = false;
  };
  struct Effect {
    base::Time at;
    int64_t damage = 0;
    int64_t healed = 0;
  };
  struct SpellHits {
    std::vector<MechanicHit> players;  // in the order first hit
    std::unordered_map<UnitId, uint32_t> index;
  };

  void noteCast(Context& ctx, const event::Event& ev);
  MechanicHit* hitRecord(Context& ctx, const event::Event& ev);
  // The effect records of a spell id, made on first use; null when no interrupt or dispel mechanic of
  // the table has the id among its effects.
  std::vector<Effect>* effectList(const mechanics::Table& table, int64_t spell_id);
  // Effect damage and healing of a mechanic: an effect that falls inside a stopped cast (the latest cast
  // begun at or before it was stopped) does not count.
  void effectTotals(std::span<const Cast> casts, const mechanics::Mechanic& m, int64_t* damage,
                    int64_t* healed) const;

  std::unordered_map<int64_t, SpellHits> hits_;
  std::unordered_map<int64_t, std::vector<Cast>> casts_;
  std::unordered_map<int64_t, std::vector<Effect>> effects_;
  // The effect spell ids of the table's interrupt and dispel mechanics, sorted; filled on first use.
  std::vector<int64_t> effect_ids_;
  bool effect_ids_ready_ = false;
};

}  // namespace logs::engine::summary::internal
