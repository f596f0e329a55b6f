#include "logs/engine/summary/deaths.h"

#include <algorithm>

#include "logs/engine/fight/fight.h"
#include "logs/engine/summary/aura.h"
#include "logs/engine/units/units.h"

namespace logs::engine::summary::internal {

namespace {

size_t limitOf(int64_t n) { return n < 1 ? 1 : static_cast<size_t>(n); }

bool isPlayerGUID(std::string_view guid) { return units::Parse(guid).Kind == units::Kind::kPlayer; }

// A reused slot often held the same text already.
[[gnu::always_inline]] inline void assignIfNew(std::string& to, std::string_view from) {
  if (!units::SameText(to, from)) AssignText(to, from);
}

template <typename Ref>
Ref withSource(const Context& ctx, const Ref& ref, UnitId source) {
  Ref r = ref;
  r.SourceGUID = ctx.GUID(source);
  return r;
}

// What the advanced block says of the event's destination's health, when the block describes it.
void healthOf(Context& ctx, const event::Event& ev, UnitId dest, int64_t* hp, int64_t* max_hp) {
  if (ev.Adv.OK && !ev.Adv.InfoGUID.empty() && ctx.InfoId(ev) == dest) {
    *hp = ev.Adv.CurrentHP;
    *max_hp = ev.Adv.MaxHP;
  } else {
    *hp = 0;
    *max_hp = 0;
  }
}

// A death row lists at most this many auras held and as many lost: the most recent ones. A unit can
// hold thousands of auras, and every death would copy them all.
constexpr size_t kDeathAuras = 64;

// Sorted by time, ties by spell id, and cut to the kDeathAuras most recent.
void sortAuraRefs(std::vector<AuraRef>& refs) {
  auto earlier = [](const AuraRef& a, const AuraRef& b) {
    if (a.AtMS != b.AtMS) return a.AtMS < b.AtMS;
    return a.SpellID < b.SpellID;
  };
  if (refs.size() > kDeathAuras) {
    // Only the most recent matter: move them to the back, then drop the rest.
    std::nth_element(refs.begin(), refs.end() - kDeathAuras, refs.end(), earlier);
    refs.erase(refs.begin(), refs.end() - kDeathAuras);
    refs.shrink_to_fit();  // the row is kept for the whole fight: do not keep the room of them all
  }
  std::sort(refs.begin(), refs.end(), earlier);
}

// A hit or heal written straight into the document in a few steps (the writer places the comma before
// it, as before an empty raw value). `extra` names the third amount: "overkill" or "overheal".
template <typename Ref>
void writeRef(base::json::Writer& w, const Ref& r, int64_t extra, std::string_view extra_key) {
  std::string& out = *w.out();
  w.Raw("");
  AppendText(out, 9 + 20 + 16, [&](char* p) {
    p = PutText(p, "{\"at_ms\":");
    p = base::json::internal::WriteInt(p, r.AtMS);
    return PutText(p, ",\"source_guid\":");
  });
  base::json::AppendString(&out, r.SourceGUID);
  out.append(",\"source_name\":");
  base::json::AppendString(&out, r.SourceName);
  AppendSpell(out, r.SpellID, r.SpellName);
  AppendText(out, 5 * (16 + 20) + 1, [&](char* p) {
    auto field = [&](std::string_view key, int64_t v) {
      p = PutText(p, key);
      p = base::json::internal::WriteInt(p, v);
    };
    field(",\"amount\":", r.Amount);
    if (extra != 0) field(extra_key, extra);
    if (r.Absorbed != 0) field(",\"absorbed\":", r.Absorbed);
    if (r.HPAfter != 0) field(",\"hp_after\":", r.HPAfter);
    if (r.MaxHP != 0) field(",\"max_hp\":", r.MaxHP);
    *p++ = '}';
    return p;
  });
}

void writeDamageRef(base::json::Writer& w, const DamageRef& r) { writeRef(w, r, r.Overkill, ",\"overkill\":"); }
void writeHealRef(base::json::Writer& w, const HealRef& r) { writeRef(w, r, r.Overheal, ",\"overheal\":"); }

void writeAuraRefs(base::json::Writer& w, const std::vector<AuraRef>& refs) {
  std::string& out = *w.out();
  w.Raw("[");
  for (size_t i = 0; i < refs.size(); ++i) {
    const AuraRef& r = refs[i];
    AppendText(out, 1 + 12 + 20 + 8, [&](char* p) {
      if (i != 0) *p++ = ',';
      p = PutText(p, "{\"spell_id\":");
      p = base::json::internal::WriteInt(p, r.SpellID);
      return PutText(p, ",\"name\":");
    });
    base::json::AppendString(&out, r.Name);
    if (!r.SourceGUID.empty()) {
      out.append(",\"source_guid\":");
      base::json::AppendString(&out, r.SourceGUID);
    }
    if (!r.Type.empty()) {
      out.append(",\"type\":");
      base::json::AppendString(&out, r.Type);
    }
    AppendText(out, 2 * (10 + 20) + 1, [&](char* p) {
      p = PutText(p, ",\"at_ms\":");
      p = base::json::internal::WriteInt(p, r.AtMS);
      if (r.Stacks != 0) {
        p = PutText(p, ",\"stacks\":");
        p = base::json::internal::WriteInt(p, r.Stacks);
      }
      *p++ = '}';
      return p;
    });
  }
  out.push_back(']');
}

}  // namespace

DeathFacet::DeathFacet() {
  const fight::Options fo = fight::DefaultOptions();
  feign_spells_ = fo.FeignDeathSpells;
  feign_window_ = fo.FeignDeathWindow;
}

void DeathFacet::noteCast(Context& ctx, const event::Event& ev) {
  if (ev.Spell.Name.empty()) return;
  const UnitId caster = ctx.SourceId(ev);
  switch (ctx.Kind(caster)) {
    case units::Kind::kPlayer: {
      // A player mostly casts what it cast last, which its set already holds.
      if (caster < last_cast_.size() && last_cast_[caster] != nullptr &&
          units::SameText(*last_cast_[caster], ev.Spell.Name)) {
        break;
      }
      NameSet& names = player_casts_[caster];
      auto it = names.find(ev.Spell.Name);
      if (it == names.end()) it = names.emplace(ev.Spell.Name).first;
      if (last_cast_.size() <= caster) last_cast_.resize(size_t{caster} + 1, nullptr);
      last_cast_[caster] = &*it;
      break;
    }
    case units::Kind::kCreature: {
      auto it = creature_casts_.find(ev.Spell.Name);
      if (it == creature_casts_.end()) {
        creature_casts_.emplace(std::string(ev.Spell.Name), caster);
      } else {
        it->second = caster;
      }
      break;
    }
    default:
      break;
  }
}

void DeathFacet::add(Context& ctx, const event::Event& ev) {
  using event::Kind;
  const bool remembered = ev.Kind == Kind::kDamageLanded || ev.Kind == Kind::kHeal || ev.Kind == Kind::kDamage ||
                          ev.Kind == Kind::kMissed || ev.Kind == Kind::kDeath;
  if (remembered && !ev.Dest.GUID.empty()) {
    const UnitId dest = ctx.DestId(ev);
    // Only a player's death is recorded, so only players' hits and heals are remembered.
    const bool player = ctx.Kind(dest) == units::Kind::kPlayer;
    switch (player ? ev.Kind : Kind::kUnknown) {
      case event::Kind::kDamageLanded: {
        // The landed event carries the victim's health after a hit logged without it.
        if (!ev.Adv.OK || ev.Adv.InfoGUID != ev.Dest.GUID || ev.Amount.V <= 0) break;
        if (dest >= memory_.size()) break;
        Recent<Kept<DamageRef>>& hits = memory_[dest].hits;
        for (size_t i = hits.size(); i-- > 0;) {
          DamageRef& h = hits[i].ref;
          if (h.Amount != ev.Amount.V || h.SpellID != ev.Spell.ID || ctx.GUID(hits[i].source) != ev.Source.GUID) {
            continue;
          }
          if (h.HPAfter == 0 && h.MaxHP == 0) {
            h.HPAfter = ev.Adv.CurrentHP;
            h.MaxHP = ev.Adv.MaxHP;
          }
          break;
        }
        break;
      }
      case event::Kind::kHeal: {
        Kept<HealRef>& kept = memory(dest).heals.Push(limitOf(ctx.opt().DeathHealWindow));
        kept.source = ctx.SourceId(ev);
        HealRef& h = kept.ref;
        h.AtMS = ctx.Ms(ev.Time);
        assignIfNew(h.SourceName, ctx.Name(kept.source));
        h.SpellID = ev.Spell.ID;
        assignIfNew(h.SpellName, ev.Spell.Name);
        h.Amount = ev.Amount.V;
        h.Overheal = std::max<int64_t>(ev.Overheal.V, 0);
        h.Absorbed = ev.Absorbed.V;
        // Like a hit, a heal shows health only from a block that describes the healed unit: a block of
        // the healer would show the healer's health as the victim's.
        healthOf(ctx, ev, dest, &h.HPAfter, &h.MaxHP);
        break;
      }
      case event::Kind::kDamage:
      case event::Kind::kMissed: {
        const bool absorbed_miss = ev.Kind == event::Kind::kMissed && ev.MissType == "ABSORB" && ev.Amount.OK;
        if (ev.Kind == event::Kind::kMissed && !absorbed_miss) break;
        Kept<DamageRef>& kept = memory(dest).hits.Push(limitOf(ctx.opt().DeathWindow));
        kept.source = ctx.SourceId(ev);
        DamageRef& h = kept.ref;
        h.AtMS = ctx.Ms(ev.Time);
        assignIfNew(h.SourceName, ctx.Name(kept.source));
        h.SpellID = ev.Spell.ID;
        assignIfNew(h.SpellName, ev.Spell.Name);
        if (absorbed_miss) {
          h.Amount = 0;
          h.Overkill = 0;
          h.Absorbed = ev.Amount.V;
        } else {
          h.Amount = ev.Amount.V;
          h.Overkill = std::max<int64_t>(ev.Overkill.V, 0);
          h.Absorbed = ev.Absorbed.V;
        }
        healthOf(ctx, ev, dest, &h.HPAfter, &h.MaxHP);
        break;
      }
      case event::Kind::kDeath:
        if (isPlayerGUID(ev.Dest.GUID)) recordDeath(ctx, ev, dest);
        break;
      default:
        break;
    }
  }

  if (ev.Kind == event::Kind::kCastSuccess &&
      std::find(feign_spells_.begin(), feign_spells_.end(), ev.Spell.ID) != feign_spells_.end()) {
    last_feign_[ctx.SourceId(ev)] = ev.Time;
  }
  if (!pending_.empty()) signOfLife(ctx, ev);
}

bool DeathFacet::justFeigned(UnitId id, base::Time t) const {
  auto it = last_feign_.find(id);
  if (it == last_feign_.end() || t < it->second) return false;
  return t.Sub(it->second) <= feign_window_;
}

void DeathFacet::recordDeath(Context& ctx, const event::Event& ev, UnitId victim) {
  Record rec;
  rec.line = ev.Line;
  Death& d = rec.row;
  d.GUID = std::string(ev.Dest.GUID);
  d.Name = std::string(ctx.Name(ev.Dest.GUID));
  d.Class = std::string(ctx.Class(ev.Dest.GUID));
  d.AtMS = ctx.Ms(ev.Time);

  Memory* mem = nullptr;
  if (victim < memory_.size()) mem = &memory_[victim];

  const int64_t window_ms = base::Milliseconds(ctx.opt().DeathRecapWindow);
  const int64_t from = d.AtMS - window_ms;
  if (mem != nullptr && !mem->hits.empty()) {
    const Recent<Kept<DamageRef>>& hits = mem->hits;
    // The killing blow is chosen among every kept hit, before the recap window applies.
    size_t kb = hits.size() - 1;
    for (size_t i = hits.size(); i-- > 0;) {
      if (hits[i].ref.Overkill > 0) {
        kb = i;
        break;
      }
    }
    d.KillingBlow = withSource(ctx, hits[kb].ref, hits[kb].source);
    for (size_t i = 0; i < hits.size(); ++i) {
      if (hits[i].ref.AtMS >= from) d.Last.push_back(withSource(ctx, hits[i].ref, hits[i].source));
    }
    if (d.Last.empty()) {
      const Kept<DamageRef>& last = hits[hits.size() - 1];
      d.Last.push_back(withSource(ctx, last.ref, last.source));
    }
  }
  int64_t cutoff = from;
  if (!d.Last.empty()) cutoff = std::max(cutoff, d.Last.front().AtMS);
  if (mem != nullptr) {
    const Recent<Kept<HealRef>>& heals = mem->heals;
    for (size_t i = 0; i < heals.size(); ++i) {
      const HealRef& h = heals[i].ref;
      if (h.AtMS >= cutoff && (h.Amount > h.Overheal || h.Absorbed > 0)) {
        d.Heals.push_back(withSource(ctx, h, heals[i].source));
      }
    }
  }

  if (ctx.auras != nullptr) {
    const base::Time lost_after = ev.Time.Add(-ctx.opt().DeathAuraWindow);
    ctx.auras->ForEachOf(victim, [&](const AuraFacet::Track& t) {
      if (t.open) {
        d.AurasHeld.push_back(AuraRef{t.spell_id, t.name, ctx.GUID(t.open_source), t.type, ctx.Ms(t.open_at),
                                      t.open_stacks});
      } else if (const AuraFacet::Segment* last = ctx.auras->LastClosed(t)) {
        const AuraFacet::Segment& s = *last;
        if (ctx.start.Add(std::chrono::milliseconds(s.end_ms)) > lost_after) {
          d.AurasLost.push_back(AuraRef{t.spell_id, t.name, ctx.GUID(s.source), t.type, s.end_ms, s.stacks});
        }
      }
    });
  }
  sortAuraRefs(d.AurasHeld);
  sortAuraRefs(d.AurasLost);

  const size_t index = deaths_.size();
  deaths_.push_back(std::move(rec));

  // A second death of the same player recaps only what came after the first.
  Memory emptied;
  if (mem != nullptr) {
    emptied = std::move(*mem);
    *mem = Memory();
  }
  if (justFeigned(victim, ev.Time)) {
    pending_[victim] = Pending{index, std::move(emptied)};
  }
}

void DeathFacet::signOfLife(Context& ctx, const event::Event& ev) {
  using event::Kind;
  const bool swing = (ev.Kind == Kind::kDamage || ev.Kind == Kind::kMissed) && ev.Name.starts_with("SWING_");
  if (!swing && ev.Kind != Kind::kCastStart && ev.Kind != Kind::kCastSuccess) return;
  if (!isPlayerGUID(ev.Source.GUID)) return;
  const std::optional<UnitId> id = ctx.Find(ev.Source.GUID);
  if (!id) return;
  auto it = pending_.find(*id);
  if (it == pending_.end()) return;
  Record& rec = deaths_[it->second.record];
  // A melee swing reaches the facets up to a quarter second late; one logged before the death is no
  // sign of life after it.
  if (ev.Line != 0 && ev.Line < rec.line) return;
  rec.withdrawn = true;
  restore(memory(*id), it->second.saved, limitOf(ctx.opt().DeathWindow), limitOf(ctx.opt().DeathHealWindow));
  pending_.erase(it);
}

void DeathFacet::restore(Memory& into, Memory& saved, size_t hit_limit, size_t heal_limit) {
  Memory merged;
  auto merge = [](auto& out, auto& older, auto& newer, size_t limit) {
    for (size_t i = 0; i < older.size(); ++i) out.Push(limit) = std::move(older[i]);
    for (size_t i = 0; i < newer.size(); ++i) out.Push(limit) = std::move(newer[i]);
  };
  merge(merged.hits, saved.hits, into.hits, hit_limit);
  merge(merged.heals, saved.heals, into.heals, heal_limit);
  into = std::move(merged);
}

DamageRef DeathFacet::Blame(const Context& ctx, std::string_view victim, DamageRef hit) const {
  if (!ValidGUID(hit.SourceGUID) && hit.SpellID != 0 && hit.SpellID != -1) {
    // No source, from a spell the victim cast: the victim's own backlash.
    if (std::optional<UnitId> v = ctx.Find(victim)) {
      auto it = player_casts_.find(*v);
      if (it != player_casts_.end() && it->second.find(hit.SpellName) != it->second.end()) {
        hit.SourceGUID = std::string(victim);
        hit.SourceName = std::string(ctx.Name(victim));
        return hit;
      }
    }
  }
  if (hit.SourceGUID == victim) {
    // Damage the victim dealt itself, by a spell a creature cast: the creature's.
    auto it = creature_casts_.find(hit.SpellName);
    if (it != creature_casts_.end()) {
      hit.SourceGUID = ctx.GUID(it->second);
      hit.SourceName = std::string(ctx.Name(it->second));
    }
  }
  return hit;
}

std::vector<Death> DeathFacet::Rows(const Context& ctx) const {
  std::vector<Death> rows;
  rows.reserve(deaths_.size());
  for (const Record& rec : deaths_) {
    if (rec.withdrawn) continue;
    Death d = rec.row;
    for (DamageRef& h : d.Last) h = Blame(ctx, d.GUID, std::move(h));
    if (d.KillingBlow) d.KillingBlow = Blame(ctx, d.GUID, std::move(*d.KillingBlow));
    for (AuraRef& a : d.AurasHeld) a.Name = AuraFacet::RowName(ctx, a.Name, a.SpellID);
    for (AuraRef& a : d.AurasLost) a.Name = AuraFacet::RowName(ctx, a.Name, a.SpellID);
    rows.push_back(std::move(d));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Death& a, const Death& b) {
    if (a.AtMS != b.AtMS) return a.AtMS < b.AtMS;
    return a.GUID < b.GUID;
  });
  return rows;
}

void DeathFacet::Write(base::json::Writer& w, const std::vector<Death>& rows) {
  w.BeginArray();
  for (const Death& d : rows) {
    w.BeginObject();
    w.Key("guid").String(d.GUID);
    w.Key("name").String(d.Name);
    if (!d.Class.empty()) w.Key("class").String(d.Class);
    w.Key("at_ms").Int(d.AtMS);
    if (d.KillingBlow) {
      w.Key("killing_blow");
      writeDamageRef(w, *d.KillingBlow);
    }
    w.Key("last").BeginArray();
    for (const DamageRef& h : d.Last) writeDamageRef(w, h);
    w.EndArray();
    w.Key("heals").BeginArray();
    for (const HealRef& h : d.Heals) writeHealRef(w, h);
    w.EndArray();
    w.Key("auras_held");
    writeAuraRefs(w, d.AurasHeld);
    w.Key("auras_lost");
    writeAuraRefs(w, d.AurasLost);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace logs::engine::summary::internal
