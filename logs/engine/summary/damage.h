// Damage done and taken, healing done and taken (shield absorbs credited to the shield's caster), and
// every unit's active time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "logs/engine/summary/facet.h"

namespace logs::engine::summary::internal {

enum class Tally : uint8_t { kDamageDone = 0, kDamageTaken = 1, kHealingDone = 2, kHealingTaken = 3 };

class DamageFacet {
 public:
  void Add(Context& ctx, const event::Event& ev) {
    switch (ev.Kind) {
      case event::Kind::kDamage:
        addDamage(ctx, ev);
        return;
      case event::Kind::kHeal:
        addHeal(ctx, ev);
        return;
      case event::Kind::kMissed:
        addMiss(ctx, ev);
        return;
      case event::Kind::kAbsorbed:
        addAbsorb(ctx, ev);
        return;
      default:
        return;
    }
  }

  // Active time: a unit's first action counts ActiveGap, each later one the time since the previous,
  // clamped to [0, ActiveGap]. Nothing for the empty or all-zero GUID.
  [[gnu::always_inline]] void MarkActive(const Context& ctx, UnitId id, base::Time t) {
    if (id < active_.size() && active_[id].seen && ctx.Valid(id)) {
      // A unit seen before: the time since its previous action, at most ActiveGap.
      Activity& a = active_[id];
      const base::Duration d = std::clamp(Elapsed(t, a.last), base::Duration(0), ctx.opt().ActiveGap);
      a.ms = SatAdd(a.ms, base::Milliseconds(d));
      a.last = t;
      return;
    }
    markActive(ctx, id, t);
  }
  int64_t ActiveMs(UnitId id) const;

  // Whether the unit has a row in a tally, and the row's effective total (0 without one).
  bool Has(Tally tally, UnitId id) const { return find(tally, id) != nullptr; }
  int64_t Effective(Tally tally, UnitId id) const;

  // About how many bytes the four tallies' rows take, to size the document up front.
  size_t TextSizeHint() const;
  // The tally's Actor rows as a JSON array; compact JSON only (the summary document's layout).
  void WriteActors(const Context& ctx, Tally tally, base::json::Writer& w) const;

 private:
  // Who dealt an ability: 0 when the dealer is its own root owner, else the id of the dealer's display
  // name in via_names_ (pets of one owner that share a name share their rows).
  using ViaId = uint32_t;

  struct AbilityKey {
    int64_t spell_id;
    ViaId via;
    bool operator==(const AbilityKey&) const = default;
  };

  struct Ability {
    int64_t spell_id = 0;
    ViaId via = 0;
    std::string name;
    int64_t school = 0;
    int64_t total = 0, effective = 0, overheal = 0, overkill = 0, absorbed = 0, resisted = 0, blocked = 0;
    int64_t hits = 0, crits = 0, ticks = 0;
    int64_t min = 0, max = 0;
    bool min_set = false;
    std::vector<std::pair<std::string, int64_t>> misses;  // by miss type, in first-seen order
  };
  struct Target {
    int64_t total = 0;
    int64_t overheal = 0;
  };
  struct Actor {
    int64_t total = 0, effective = 0, overheal = 0, absorbed = 0;
    std::vector<Ability> abilities;
    FlatIndex ability_index;                         // (spell id, via) -> index in abilities
    std::vector<std::pair<UnitId, Target>> targets;  // in the order first met
    FlatIndex target_index;                          // the other unit -> index in targets
    Series<int64_t> series;
    // The last target and ability used: a unit mostly repeats itself, so these skip most lookups.
    UnitId last_other = ~UnitId{0};
    uint32_t last_target = 0;
    AbilityKey last_key{0, ~ViaId{0}};
    uint32_t last_ability = 0;
  };
  struct Activity {
    int64_t ms = 0;
    base::Time last;
    bool seen = false;
  };

  [[gnu::always_inline]] Actor& actor(Tally tally, UnitId id) {
    auto& table = tallies_[static_cast<size_t>(tally)];
    if (table.size() > id && table[id]) return *table[id];
    return makeActor(table, id);
  }
  static Actor& makeActor(std::vector<std::unique_ptr<Actor>>& table, UnitId id);
  const Actor* find(Tally tally, UnitId id) const;
  [[gnu::always_inline]] Ability& ability(Actor& a, const event::Spell& spell, ViaId via) {
    if (spell.ID == a.last_key.spell_id && via == a.last_key.via) return a.abilities[a.last_ability];
    if (const uint32_t* index = a.ability_index.Find(FlatIndex::Key{static_cast<uint64_t>(spell.ID), via})) {
      a.last_key = AbilityKey{spell.ID, via};
      a.last_ability = *index;
      return a.abilities[*index];
    }
    return findAbility(a, spell, via);
  }
  Ability& findAbility(Actor& a, const event::Spell& spell, ViaId via);
  [[gnu::always_inline]] static Target& target(Actor& a, UnitId other) {
    if (a.last_other != other || a.targets.empty()) {
      if (const uint32_t* index = a.target_index.Find(FlatIndex::Key{other, 0})) {
        a.last_other = other;
        a.last_target = *index;
      } else {
        findTarget(a, other);
      }
    }
    return a.targets[a.last_target].second;
  }
  static void findTarget(Actor& a, UnitId other);
  // What one event adds to the rows it counts in, worked out once for all of them.
  struct Hit {
    int64_t total = 0;
    int64_t effective = 0;
    int64_t overkill = 0;  // as logged; only a positive one counts
    int64_t absorbed = 0;
    int64_t resisted = 0;
    int64_t blocked = 0;
    int64_t bucket = 0;  // the series index of its time
    bool periodic = false;
    bool critical = false;
  };
  static Hit hitOf(const Context& ctx, const event::Event& ev, int64_t effective);
  void fold(const Context& ctx, Actor& a, const Hit& hit, UnitId other, ViaId via, const event::Spell& spell);
  ViaId via(Context& ctx, UnitId source, UnitId owner) { return source == owner ? 0 : viaOf(ctx, source); }
  ViaId viaOf(Context& ctx, UnitId source);

  void markActive(const Context& ctx, UnitId id, base::Time t);
  void addDamage(Context& ctx, const event::Event& ev);
  void addHeal(Context& ctx, const event::Event& ev);
  void addMiss(Context& ctx, const event::Event& ev);
  void addAbsorb(Context& ctx, const event::Event& ev);
  void writeActor(const Context& ctx, Tally tally, UnitId id, const Actor& a, std::vector<std::string>& target_texts,
                  base::json::Writer& w) const;

  std::vector<std::unique_ptr<Actor>> tallies_[4];  // by UnitId; null where the unit has no row
  std::vector<Activity> active_;                    // by UnitId
  std::vector<std::string> via_names_{std::string()};
  std::unordered_map<std::string, ViaId, TextHash, std::equal_to<>> via_ids_;
  std::vector<ViaId> last_via_;  // by dealer: the via its name gave last time (checked against it)
};

}  // namespace logs::engine::summary::internal
