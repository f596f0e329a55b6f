/*
 * Turns what an accumulator gathered about a fight into per-player rows: combatant records, roster
 * rows with roles and rates, and one metric per roster row of an encounter. Rows joins the fight's
 * player list with the registry, the fight's combatant records, the damage tallies and the deaths.
 * It settles identity and totals first, because the role is chosen from them at the end. Metrics
 * then works from the finished roster alone and lets that role pick the rate to report. Both the
 * combatants and the roster are sorted by GUID, so equal data gives the same document whatever
 * order the players came in.
 */
#include "logs/engine/summary/roster.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "logs/engine/summary/damage.h"
#include "logs/engine/units/units.h"

namespace logs::engine::summary {

namespace {

// Specialisation names by the role they give. Every tank and healer specialisation of the game is here;
// the off-tank specialisations tank only when the numbers say so.
constexpr std::array<std::string_view, 5> kTankSpecs = {"Protection", "Guardian", "Blood", "Vengeance",
                                                        "Brewmaster"};
// Names are compared without their class, so one entry can serve two specialisations: "Holy" and
// "Restoration" each belong to two healer classes.
constexpr std::array<std::string_view, 5> kHealerSpecs = {"Holy", "Discipline", "Restoration", "Mistweaver",
                                                          "Preservation"};
// Kept apart from the tanks because a name here is not enough: Role also compares damage dealt
// with damage taken.
constexpr std::array<std::string_view, 3> kOffTankSpecs = {"Feral", "Fury", "Arms"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

void writeInts(base::json::Writer& w, const std::vector<int64_t>& values) { w.IntArray(values); }

// Gear lists are written as null when empty: the one place a summary does so, kept for the readers of the
// stored documents.
void writeIntsOrNull(base::json::Writer& w, const std::vector<int64_t>& values) {
  if (values.empty()) {
    w.Null();
  } else {
    writeInts(w, values);
  }
}

}  // namespace

// Returns views of string literals, so the result stays valid after spec_name is gone. The
// off-tank comparison is strict: Fury with 1000 dealt and 1200 taken is a tank, while 1200 against
// 1200 stays "dps".
std::string_view Role(std::string_view spec_name, int64_t damage_done, int64_t damage_taken) {
  if (in(kTankSpecs, spec_name)) return "tank";
  if (in(kHealerSpecs, spec_name)) return "healer";
  if (in(kOffTankSpecs, spec_name)) return damage_done < damage_taken ? "tank" : "dps";
  return "dps";
}

// Healing is tested first, so a player with 0 dealt, 10 healed and 50 taken is a healer, not a
// tank. Ties fall through: 400 dealt, 400 healed and 900 taken gives "tank", and all zeros give
// "dps".
std::string_view ActivityRole(int64_t damage_done, int64_t healing_done, int64_t damage_taken) {
  if (healing_done > damage_done) return "healer";
  if (damage_taken > damage_done) return "tank";
  return "dps";
}

// Identity fields that are empty or 0 are left out, so readers must treat a missing key as
// unknown. Role, totals and rates are written even at 0. The key order is part of the output, as
// the tests compare whole strings.
void RosterRow::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("guid").String(GUID);
  w.Key("name").String(Name);
  if (!Class.empty()) w.Key("class").String(Class);
  if (!ClassSource.empty()) w.Key("class_source").String(ClassSource);
  if (SpecID != 0) w.Key("spec_id").Int(SpecID);
  if (!Spec.empty()) w.Key("spec").String(Spec);
  w.Key("role").String(Role);
  if (ItemLevel != 0) w.Key("item_level").Int(ItemLevel);
  if (!ItemLevelSource.empty()) w.Key("item_level_source").String(ItemLevelSource);
  w.Key("active_ms").Int(ActiveMS);
  w.Key("activity_pct").Double(ActivityPct);
  w.Key("deaths").Int(Deaths);
  w.Key("damage_done").Int(DamageDone);
  w.Key("healing_done").Int(HealingDone);
  w.Key("damage_taken").Int(DamageTaken);
  w.Key("dps").Double(DPS);
  w.Key("hps").Double(HPS);
  w.Key("dtps").Double(DTPS);
  w.EndObject();
}

void MetricRow::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("report_id").String(ReportID);
  w.Key("fight_index").Int(FightIndex);
  w.Key("player_guid").String(PlayerGUID);
  w.Key("player_name").String(PlayerName);
  if (!Class.empty()) w.Key("class").String(Class);
  if (SpecID != 0) w.Key("spec_id").Int(SpecID);
  if (!Spec.empty()) w.Key("spec").String(Spec);
  w.Key("role").String(Role);
  w.Key("metric").String(Metric);
  w.Key("value").Double(Value);
  w.Key("active_ms").Int(ActiveMS);
  if (ItemLevel != 0) w.Key("item_level").Int(ItemLevel);
  w.Key("duration_ms").Int(DurationMS);
  w.Key("encounter_id").Int(EncounterID);
  w.Key("difficulty").Int(Difficulty);
  w.Key("size").Int(Size);
  w.Key("kill").Bool(Kill);
  w.Key("date").String(Date.RFC3339());
  w.Key("engine_version").String(EngineVersion);
  w.EndObject();
}

// An encounter gives rows whether or not it was a kill; Kill only travels along as a field. Rows
// keep the roster's order.
std::vector<MetricRow> Metrics(std::string_view report_id, std::string_view version, const fight::Fight& fight,
                               const Summary& summary) {
  std::vector<MetricRow> rows;
  if (fight.Kind != fight::Kind::kEncounter) return rows;
  rows.reserve(summary.Roster.size());
  for (const RosterRow& r : summary.Roster) {
    MetricRow& m = rows.emplace_back();
    m.ReportID = std::string(report_id);
    m.FightIndex = fight.Index;
    m.PlayerGUID = r.GUID;
    m.PlayerName = r.Name;
    m.Class = r.Class;
    m.SpecID = r.SpecID;
    m.Spec = r.Spec;
    m.Role = r.Role;
    // Exactly one rate is kept per player, so Value means nothing without Metric. A role other
    // than "tank" or "healer" reports damage per second.
    if (r.Role == "tank") {
      m.Metric = "dtps";
      m.Value = r.DTPS;
    } else if (r.Role == "healer") {
      m.Metric = "hps";
      m.Value = r.HPS;
    } else {
      m.Metric = "dps";
      m.Value = r.DPS;
    }
    m.ActiveMS = r.ActiveMS;
    m.ItemLevel = r.ItemLevel;
    m.DurationMS = summary.DurationMS;
    m.EncounterID = fight.EncounterID;
    m.Difficulty = fight.Difficulty;
    m.Size = fight.Size;
    m.Kill = fight.Kill;
    m.Date = fight.Start;
    m.EngineVersion = std::string(version);
  }
  return rows;
}

namespace internal {

void RosterFacet::WriteCombatants(const Context& ctx, base::json::Writer& w) const {
  std::vector<const event::Combatant*> records;
  records.reserve(ctx.combatants.size());
  for (const auto& [id, ref] : ctx.combatants) {
    // An id may hold a null record; it gets no row.
    if (ref != nullptr) records.push_back(ref.get());
  }
  std::sort(records.begin(), records.end(),
            [](const event::Combatant* a, const event::Combatant* b) { return a->GUID < b->GUID; });

  w.BeginArray();
  for (const event::Combatant* c : records) {
    w.BeginObject();
    w.Key("guid").String(c->GUID);
    w.Key("name").String(ctx.Name(c->GUID));
    if (c->SpecID != 0) w.Key("spec_id").Int(c->SpecID);
    // The name table is optional, and an id it doesn't know, or knows by an empty name, leaves
    // "spec" out while "spec_id" may still be there.
    if (const SpecNameTable* names = ctx.opt().SpecNames) {
      auto it = names->find(c->SpecID);
      if (it != names->end() && !it->second.empty()) w.Key("spec").String(it->second);
    }
    if (c->ItemLevel != 0) w.Key("item_level").Int(c->ItemLevel);
    // Item keys are capitalised, unlike the keys around them, and are written even when their
    // value is 0 or the list is empty.
    w.Key("gear").BeginArray();
    for (const event::Item& item : c->Gear) {
      w.BeginObject();
      w.Key("ID").Int(item.ID);
      w.Key("ItemLevel").Int(item.ItemLevel);
      w.Key("Enchants");
      writeIntsOrNull(w, item.Enchants);
      w.Key("BonusIDs");
      writeIntsOrNull(w, item.BonusIDs);
      w.Key("Gems");
      writeIntsOrNull(w, item.Gems);
      w.EndObject();
    }
    w.EndArray();
    w.Key("talents");
    // An empty talent list is written as [], not null as the item lists are.
    writeInts(w, c->Talents);
    // Both buff lists are written empty for each record, so the keys are present.
    w.Key("raid_buffs").BeginArray().EndArray();
    w.Key("missing_buffs").BeginArray().EndArray();
    w.EndObject();
  }
  w.EndArray();
}

std::vector<RosterRow> RosterFacet::Rows(const Context& ctx, const fight::Fight& fight,
                                         const std::vector<Death>& deaths, int64_t duration_ms) const {
  std::vector<RosterRow> rows;
  rows.reserve(fight.Players.size());
  // Deaths per player counted once, not once per player.
  std::unordered_map<std::string_view, int64_t> deaths_of;
  // The keys are views into the death rows, so deaths must outlive the map. A GUID's first death
  // starts from 0.
  for (const Death& d : deaths) ++deaths_of[d.GUID];
  for (const std::string& guid : fight.Players) {
    RosterRow& r = rows.emplace_back();
    r.GUID = guid;
    r.Name = std::string(ctx.Name(guid));

    std::string_view registry_spec;
    if (const units::Unit* u = ctx.Unit(guid)) {
      r.Class = u->Class;
      r.ClassSource = u->ClassSource;
      r.SpecID = u->SpecID;
      r.ItemLevel = u->ItemLevel;
      registry_spec = u->Spec;
    }
    const std::optional<UnitId> id = ctx.Find(guid);
    // A player of the fight may have no unit id; then totals stay 0 and no record or advanced
    // level is looked up.
    if (id) {
      // The fight's own combatant record wins over what the registry holds, zeros included.
      if (auto it = ctx.combatants.find(*id); it != ctx.combatants.end() && it->second != nullptr) {
        r.SpecID = it->second->SpecID;
        r.ItemLevel = it->second->ItemLevel;
      }
    }
    // A level from the registry and one from the fight's record carry the same source name. Only a
    // 0 lets advanced logging in: registry 390, fight record 0 and advanced 70 gives 70.
    if (r.ItemLevel != 0) {
      r.ItemLevelSource = "combatant_info";
    } else if (id) {
      // Levels are indexed by unit id and the list can be shorter than the highest id, so the
      // bound is checked before the read; 0 means no level.
      if (*id < ctx.levels.size() && ctx.levels[*id] != 0) {
        r.ItemLevel = ctx.levels[*id];
        r.ItemLevelSource = "advanced_logging";
      }
    }
    if (const SpecNameTable* names = ctx.opt().SpecNames) {
      if (auto it = names->find(r.SpecID); it != names->end()) r.Spec = it->second;
    }
    // The registry's own name stands in when the table is absent or has no name for the id.
    if (r.Spec.empty()) r.Spec = std::string(registry_spec);

    if (auto it = deaths_of.find(guid); it != deaths_of.end()) r.Deaths = it->second;

    if (id && ctx.damage != nullptr) {
      const DamageFacet& dmg = *ctx.damage;
      r.DamageDone = dmg.Effective(Tally::kDamageDone, *id);
      r.HealingDone = dmg.Effective(Tally::kHealingDone, *id);
      r.DamageTaken = dmg.Effective(Tally::kDamageTaken, *id);
      // Both rows read the same active time; a player without either row has none.
      if (dmg.Has(Tally::kDamageDone, *id) || dmg.Has(Tally::kHealingDone, *id)) r.ActiveMS = dmg.ActiveMs(*id);
    }

    // A fight of no length keeps its rates at 0 instead of dividing by zero. Otherwise 1000 damage
    // in 3000 ms gives 333.3 per second. Activity needs the cap because active time can exceed the
    // fight: 1500 ms in a 1000 ms fight would be 150%.
    if (duration_ms > 0) {
      const double seconds = static_cast<double>(duration_ms) / 1000.0;
      r.DPS = static_cast<double>(r.DamageDone) / seconds;
      r.HPS = static_cast<double>(r.HealingDone) / seconds;
      r.DTPS = static_cast<double>(r.DamageTaken) / seconds;
      r.ActivityPct =
          std::min(static_cast<double>(r.ActiveMS) / static_cast<double>(duration_ms) * 100.0, 100.0);
    }

    // Must follow the specialisation and the totals, which it reads. The two functions order their
    // numbers differently, and as the types are equal the compiler won't notice a swap.
    r.Role = std::string(r.Spec.empty() ? ActivityRole(r.DamageDone, r.HealingDone, r.DamageTaken)
                                        : summary::Role(r.Spec, r.DamageDone, r.DamageTaken));
  }
  std::sort(rows.begin(), rows.end(), [](const RosterRow& a, const RosterRow& b) { return a.GUID < b.GUID; });
  return rows;
}

// Keeps the order it is given; the sorting is done in Rows.
void RosterFacet::Write(base::json::Writer& w, const std::vector<RosterRow>& rows) {
  w.BeginArray();
  for (const auto& r : rows) r.WriteJSON(w);
  w.EndArray();
}

}  // namespace internal
}  // namespace logs::engine::summary
