/*
 * Events update running state one at a time, and a snapshot later joins that state with rows other
 * parts have already built. Hits become one record per mechanic and player, boss casts become a
 * list with a stopped flag, and effect damage and healing are stored raw with their times. Which
 * effects count is decided only when the block is built, because the interrupt that cancels an
 * effect can arrive after it. Events have to come in log order, since completing or stopping a
 * cast looks only at the newest one recorded. Building the block changes none of this state, so
 * snapshots can be repeated.
 */
#include "logs/engine/summary/mechanics_score.h"

#include <algorithm>
#include <utility>

#include "logs/engine/event/event.h"
#include "logs/engine/units/units.h"

namespace logs::engine::summary::internal {

namespace {

using mechanics::Kind;

// A success this soon after a recorded cast completes that cast instead of opening a new one.
constexpr base::Duration kCastWindow = std::chrono::seconds(15);

bool scoresHits(Kind kind) { return kind == Kind::kAvoidable || kind == Kind::kUnavoidable; }
bool hasEffects(Kind kind) { return kind == Kind::kInterrupt || kind == Kind::kDispel; }

}  // namespace

// The returned pointer leads into a vector that grows when another player is first hit, so callers
// update the record at once and do not keep it. Null means the event does not score.
MechanicHit* MechanicsFacet::hitRecord(Context& ctx, const event::Event& ev) {
  const mechanics::Table* table = ctx.opt().Mechanics.get();
  if (table == nullptr) return nullptr;
  const mechanics::Mechanic* m = table->Lookup(ev.Spell.ID);
  if (m == nullptr || !scoresHits(m->Kind)) return nullptr;
  if (!ctx.IsPlayer(ev.Dest.GUID)) return nullptr;
  // Friendly fire is not the mechanic; a source without reaction bits (the environment) passes.
  if (units::SameSide(ev.Source.Flags, ev.Dest.Flags)) return nullptr;

  SpellHits& spell = hits_[m->SpellID];
  const UnitId target = ctx.DestId(ev);
  // The size before the append is the position the new record will take: with two players stored,
  // a third gets index 2. For a player already present the emplace changes nothing and the old
  // position is used.
  auto [it, made] = spell.index.try_emplace(target, static_cast<uint32_t>(spell.players.size()));
  if (made) {
    MechanicHit hit;
    hit.GUID.assign(ev.Dest.GUID);
    hit.Name.assign(ctx.Name(ev.Dest.GUID));
    hit.FirstMS = ctx.Ms(ev.Time);
    spell.players.push_back(std::move(hit));
  }
  return &spell.players[it->second];
}

void MechanicsFacet::NoteHit(Context& ctx, const event::Event& ev) {
  if (ev.Kind != event::Kind::kDamage) return;
  MechanicHit* hit = hitRecord(ctx, ev);
  if (hit == nullptr) return;
  hit->Hits = SatAdd(hit->Hits, 1);
  hit->Damage = SatAdd(hit->Damage, ev.Effective());
  hit->Absorbed = SatAdd(hit->Absorbed, ev.Absorbed.V);
  hit->LastMS = ctx.Ms(ev.Time);
}

void MechanicsFacet::NoteAbsorb(Context& ctx, const event::Event& ev) {
  // A full absorb without an amount is dropped altogether, not even counted as a hit. Otherwise it
  // shares the player's record with damage: a 500 hit with 50 absorbed, then a 300 full absorb,
  // gives 2 hits, 500 damage and 350 absorbed.
  if (ev.Kind != event::Kind::kMissed || ev.MissType != "ABSORB" || !ev.Amount.OK) return;
  MechanicHit* hit = hitRecord(ctx, ev);
  if (hit == nullptr) return;
  hit->Hits = SatAdd(hit->Hits, 1);
  hit->Absorbed = SatAdd(hit->Absorbed, ev.Amount.V);
  hit->LastMS = ctx.Ms(ev.Time);
}

std::vector<MechanicsFacet::Effect>* MechanicsFacet::effectList(const mechanics::Table& table, int64_t spell_id) {
  auto it = effects_.find(spell_id);
  if (it != effects_.end()) return &it->second;
  // The id list is built once, from the table of the first call that gets here, so the table must
  // stay the same for the life of the facet.
  if (!effect_ids_ready_) {
    for (const mechanics::Mechanic& m : table.Mechanics) {
      if (!hasEffects(m.Kind)) continue;
      for (int64_t id : m.EffectIDs()) effect_ids_.push_back(id);
    }
    std::sort(effect_ids_.begin(), effect_ids_.end());
    // Two mechanics may list the same effect id. Removing repeats needs the sort above, and so
    // does the binary search below.
    effect_ids_.erase(std::unique(effect_ids_.begin(), effect_ids_.end()), effect_ids_.end());
    effect_ids_ready_ = true;
  }
  if (!std::binary_search(effect_ids_.begin(), effect_ids_.end(), spell_id)) return nullptr;
  return &effects_.try_emplace(spell_id).first->second;
}

void MechanicsFacet::noteCast(Context& ctx, const event::Event& ev) {
  const mechanics::Table* table = ctx.opt().Mechanics.get();
  if (table == nullptr) return;
  switch (ev.Kind) {
    case event::Kind::kCastStart:
    case event::Kind::kCastSuccess: {
      const mechanics::Mechanic* m = table->Lookup(ev.Spell.ID);
      if (m == nullptr || m->Kind != Kind::kInterrupt || ctx.IsPlayer(ev.Source.GUID)) return;
      std::vector<Cast>& list = casts_[m->SpellID];
      // Only a success can join the newest cast; a cast start opens a new one every time. After a
      // cast at 1000 ms, a success at 11000 ms is the same cast, while successes at 31000 and
      // 46000 ms are two, since exactly 15 s is outside the window.
      if (ev.Kind == event::Kind::kCastSuccess && !list.empty() && !list.back().stopped &&
          ev.Time.Sub(list.back().start) < kCastWindow) {
        return;  // the success completes the open cast
      }
      list.push_back(Cast{.start = ev.Time});
      return;
    }
    case event::Kind::kInterrupt: {
      // Who interrupted does not matter, only which spell was stopped.
      auto it = casts_.find(ev.ExtraSpell.ID);
      // A second interrupt of the same cast changes nothing here, though the interrupt rows may
      // still count both.
      if (it == casts_.end() || it->second.empty() || it->second.back().stopped) return;
      it->second.back().stopped = true;
      return;
    }
    case event::Kind::kDamage:
    case event::Kind::kHeal: {
      // The spell id is the cheap test; the unit lookups only run for a mechanic's effect.
      std::vector<Effect>* list = effectList(*table, ev.Spell.ID);
      if (list == nullptr) return;
      const bool damage = ev.Kind == event::Kind::kDamage;
      // Damage counts when a non-player deals it to a player, healing when neither side is a
      // player.
      const bool qualifies = damage ? ctx.IsPlayer(ev.Dest.GUID) && !ctx.IsPlayer(ev.Source.GUID)
                                    : !ctx.IsPlayer(ev.Source.GUID) && !ctx.IsPlayer(ev.Dest.GUID);
      if (!qualifies) return;
      const int64_t amount = ev.Effective();
      list->push_back(Effect{.at = ev.Time, .damage = damage ? amount : 0, .healed = damage ? 0 : amount});
      return;
    }
    default:
      return;
  }
}

// Amounts are added to what the outputs already hold, so the caller passes them in zeroed.
void MechanicsFacet::effectTotals(std::span<const Cast> casts, const mechanics::Mechanic& m, int64_t* damage,
                                  int64_t* healed) const {
  // Casts are recorded in log order, so their starts normally ascend and the cast an effect belongs to
  // is found by binary search; a log with times out of order falls back to a scan from the newest.
  const bool ascending =
      std::is_sorted(casts.begin(), casts.end(), [](const Cast& a, const Cast& b) { return a.start < b.start; });
  auto owner = [&](base::Time at) -> const Cast* {
    if (ascending) {
      // This finds the first cast starting after the effect, and the one before it is the owner.
      // With starts at 1000, 31000 and 46000 ms, an effect at 36000 ms belongs to the cast at
      // 31000.
      auto it = std::upper_bound(casts.begin(), casts.end(), at,
                                 [](const base::Time& t, const Cast& c) { return t < c.start; });
      return it == casts.begin() ? nullptr : &*(it - 1);
    }
    for (auto it = casts.rbegin(); it != casts.rend(); ++it) {
      if (!(it->start > at)) return &*it;
    }
    return nullptr;
  };
  for (int64_t id : m.EffectIDs()) {
    auto it = effects_.find(id);
    if (it == effects_.end()) continue;
    for (const Effect& e : it->second) {
      const Cast* c = owner(e.at);
      // An effect with no owner, from before the first recorded cast, is counted.
      if (c != nullptr && c->stopped) continue;
      *damage = SatAdd(*damage, e.damage);
      *healed = SatAdd(*healed, e.healed);
    }
  }
}

MechanicsBlock MechanicsFacet::Block(const Context& ctx, const MechanicsInputs& in) const {
  MechanicsBlock block;
  const mechanics::Table* table = ctx.opt().Mechanics.get();
  if (table == nullptr) return block;
  block.TableFound = true;

  auto killed = [&](int64_t spell_id, std::string_view guid) {
    for (const Death& d : in.deaths) {
      if (d.KillingBlow && d.KillingBlow->SpellID == spell_id && d.GUID == guid) return true;
    }
    return false;
  };
  auto countOf = [](const std::vector<ExchangeRow>& rows, int64_t spell_id) {
    int64_t n = 0;
    for (const ExchangeRow& r : rows) {
      if (r.ExtraSpellID == spell_id) n = SatAdd(n, r.Count);
    }
    return n;
  };

  block.Rows.reserve(table->Mechanics.size());
  // Every mechanic gets a row, in table order, even when nothing was recorded for it.
  for (const mechanics::Mechanic& m : table->Mechanics) {
    MechanicRow row;
    row.SpellID = m.SpellID;
    row.Name = m.Name;
    row.Kind = m.Kind;
    row.Note = m.Note;
    row.Role = m.Role;
    switch (m.Kind) {
      case Kind::kAvoidable:
      case Kind::kUnavoidable: {
        auto it = hits_.find(m.SpellID);
        if (it == hits_.end()) break;
        // The copy matters: the stored index refers to positions in the original vector, which
        // sorting in place would scramble.
        row.Players = it->second.players;
        for (MechanicHit& hit : row.Players) hit.Killed = killed(m.SpellID, hit.GUID);
        std::sort(row.Players.begin(), row.Players.end(), [](const MechanicHit& a, const MechanicHit& b) {
          if (a.Damage != b.Damage) return a.Damage > b.Damage;
          return a.GUID < b.GUID;
        });
        break;
      }
      case Kind::kInterrupt: {
        for (const CastRow& c : in.casts) {
          if (c.SpellID != m.SpellID || ctx.IsPlayer(c.GUID)) continue;
          // A cast that both started and succeeded appears in both counts, so the larger is taken
          // per row instead of the sum: 1 start and 7 successes give 7.
          row.Casts = SatAdd(row.Casts, std::max(c.Started, c.Succeeded));
        }
        row.Stopped = countOf(in.interrupts, m.SpellID);
        // One cast start interrupted twice gives 1 cast and 2 stopped, which is raised to 2 casts
        // here.
        row.Casts = std::max(row.Casts, row.Stopped);
        auto it = casts_.find(m.SpellID);
        std::span<const Cast> casts;
        if (it != casts_.end()) casts = it->second;
        effectTotals(casts, m, &row.Damage, &row.Healed);
        break;
      }
      case Kind::kDispel: {
        // With no casts passed, no effect has an owner, so all of them count.
        effectTotals({}, m, &row.Damage, &row.Healed);
        for (const AuraTrack& a : in.auras) {
          if (a.SpellID == m.SpellID && a.Type == "DEBUFF" && ctx.IsPlayer(a.TargetGUID)) {
            row.Applied = SatAdd(row.Applied, a.Applications);
          }
        }
        row.Dispelled = countOf(in.dispels, m.SpellID);
        break;
      }
    }
    block.Rows.push_back(std::move(row));
  }
  return block;
}

void MechanicsBlock::WriteJSON(base::json::Writer& w) const {
  // Zero is left out of the output, so a reader has to take a missing key as 0.
  auto omitted = [&](std::string_view key, int64_t v) {
    if (v != 0) w.Key(key).Int(v);
  };
  w.BeginObject();
  w.Key("table_found").Bool(TableFound);
  w.Key("rows").BeginArray();
  for (const MechanicRow& r : Rows) {
    w.BeginObject();
    w.Key("spell_id").Int(r.SpellID);
    w.Key("name").String(r.Name);
    w.Key("kind").String(mechanics::String(r.Kind));
    if (!r.Note.empty()) w.Key("note").String(r.Note);
    if (!r.Role.empty()) w.Key("role").String(r.Role);
    if (!r.Players.empty()) {
      w.Key("players").BeginArray();
      for (const MechanicHit& h : r.Players) {
        w.BeginObject();
        w.Key("guid").String(h.GUID);
        w.Key("name").String(h.Name);
        w.Key("hits").Int(h.Hits);
        w.Key("damage").Int(h.Damage);
        w.Key("first_ms").Int(h.FirstMS);
        w.Key("last_ms").Int(h.LastMS);
        omitted("absorbed", h.Absorbed);
        w.Key("killed").Bool(h.Killed);
        w.EndObject();
      }
      w.EndArray();
    }
    omitted("casts", r.Casts);
    omitted("stopped", r.Stopped);
    omitted("applied", r.Applied);
    omitted("dispelled", r.Dispelled);
    omitted("damage", r.Damage);
    omitted("healed", r.Healed);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void MechanicsFacet::WriteBlock(const Context& ctx, const MechanicsInputs& in, base::json::Writer& w) const {
  Block(ctx, in).WriteJSON(w);
}

}  // namespace logs::engine::summary::internal
