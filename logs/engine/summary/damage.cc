/*
 * Turns combat events into one row per unit in each of four tallies, then writes those rows as
 * JSON. An event's units are resolved to ids, a pet's action is credited to its root owner, and
 * the amounts are packed into a Hit that fold adds to the acting unit's row and, for damage and
 * heals, to the receiving unit's row as well. Within a row, abilities and targets sit in insertion
 * order behind an index, so events stay cheap and sorting waits for WriteActors. Misses skip fold
 * and touch ability rows only. Sums go through SatAdd, so huge logged amounts stop at the integer
 * limits.
 */
#include "logs/engine/summary/damage.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "logs/engine/summary/mechanics_score.h"
#include "logs/engine/summary/threat.h"

namespace logs::engine::summary::internal {

namespace {

[[gnu::always_inline]] inline bool periodic(std::string_view name) {
  return name == "SPELL_PERIODIC_DAMAGE" || name == "SPELL_PERIODIC_HEAL";
}

// Damage within one side is left out of damage done. The flags come from the event itself, so the
// answer follows what each unit was at that moment.
bool opposed(const event::Event& ev) { return !units::SameSide(ev.Source.Flags, ev.Dest.Flags); }

// By miss type. Out of line, so the flattened writer does not take the sort in.
[[gnu::noinline]] void sortMisses(std::vector<std::pair<std::string_view, int64_t>>& misses) {
  std::sort(misses.begin(), misses.end());
}

}  // namespace

// Rows are held by pointer, so growing the table moves the pointers and leaves references to
// existing rows valid. Slots skipped by the growth stay null, which is how a unit without a row is
// told apart from one whose amounts are zero.
DamageFacet::Actor& DamageFacet::makeActor(std::vector<std::unique_ptr<Actor>>& table, UnitId id) {
  if (table.size() <= id) table.resize(size_t{id} + 1);
  if (!table[id]) table[id] = std::make_unique<Actor>();
  return *table[id];
}

// Gives null both for an id past the end of the table and for an empty slot. It makes no row, so
// asking about a unit does not add it to the output.
const DamageFacet::Actor* DamageFacet::find(Tally tally, UnitId id) const {
  const auto& table = tallies_[static_cast<size_t>(tally)];
  return id < table.size() ? table[id].get() : nullptr;
}

int64_t DamageFacet::Effective(Tally tally, UnitId id) const {
  const Actor* a = find(tally, id);
  return a == nullptr ? 0 : a->effective;
}

// Id 0 is taken by the empty string that via_names_ starts with, so 0 in last_via_ can mean that
// nothing is remembered yet. The remembered name is compared each time because a unit can be
// renamed: "Wolf" gets id 1, a second pet called "Wolf" finds 1 through via_ids_, and after a
// rename to "Fang" the same pet gets 2 while its older rows keep 1.
DamageFacet::ViaId DamageFacet::viaOf(Context& ctx, UnitId source) {
  const std::string_view name = ctx.Name(source);
  if (last_via_.size() <= source) last_via_.resize(size_t{source} + 1, 0);
  ViaId& last = last_via_[source];
  if (last != 0 && via_names_[last] == name) return last;
  if (auto it = via_ids_.find(name); it != via_ids_.end()) return last = it->second;
  const auto id = static_cast<ViaId>(via_names_.size());
  via_names_.emplace_back(name);
  via_ids_.emplace(std::string(name), id);
  return last = id;
}

// Reached when neither the last key nor the index had the ability. TryEmplace is offered the
// current size as the position, so exactly one append must follow when the key is new: with two
// abilities stored, the new key maps to 2 and the row lands at 2. Adding another ability to this
// actor can move the vector, so the returned reference must not be kept across that.
DamageFacet::Ability& DamageFacet::findAbility(Actor& a, const event::Spell& spell, ViaId via) {
  const AbilityKey key{spell.ID, via};
  const auto [index, made] = a.ability_index.TryEmplace(FlatIndex::Key{static_cast<uint64_t>(spell.ID), via},
                                                        static_cast<uint32_t>(a.abilities.size()));
  a.last_key = key;
  a.last_ability = index;
  if (!made) return a.abilities[index];
  Ability& ab = a.abilities.emplace_back();
  ab.spell_id = spell.ID;
  ab.via = via;
  // Name and school are fixed by the first event seen for the key; later events with the same
  // spell id do not change them.
  ab.name = spell.ID == 0 && spell.Name.empty() ? std::string("Melee") : std::string(spell.Name);
  ab.school = spell.School;
  return ab;
}

// Same pairing as in findAbility: the index is given the size before the append, and the last-used
// fields are set so that target can read the row straight away.
void DamageFacet::findTarget(Actor& a, UnitId other) {
  const auto [index, made] = a.target_index.TryEmplace(FlatIndex::Key{other, 0},
                                                       static_cast<uint32_t>(a.targets.size()));
  if (made) a.targets.emplace_back(other, Target{});
  a.last_other = other;
  a.last_target = index;
}

// The effective amount is passed in because the callers hand the same figure on to threat.
[[gnu::always_inline]] inline DamageFacet::Hit DamageFacet::hitOf(const Context& ctx, const event::Event& ev,
                                                                 int64_t effective) {
  Hit h;
  h.total = ev.Amount.V;
  h.effective = effective;
  h.overkill = ev.Overkill.V;
  h.absorbed = ev.Absorbed.V;
  h.resisted = ev.Resisted.V;
  h.blocked = ev.Blocked.V;
  h.bucket = ctx.Bucket(ev.Time);
  h.periodic = periodic(ev.Name);
  h.critical = ev.Critical.V;
  return h;
}

// The row and the ability keep both the logged and the effective amount, while the target and the
// series take the effective one only. A hit of 1000 with an effective 800 adds 1000 to total and
// 800 to effective, to the target and to the series bucket. Overheal and the actor's own absorbed
// sum are left to the callers.
[[gnu::always_inline]] inline void DamageFacet::fold(const Context& ctx, Actor& a, const Hit& hit, UnitId other, ViaId via,
                       const event::Spell& spell) {
  const int64_t effective = hit.effective;
  a.total = SatAdd(a.total, hit.total);
  a.effective = SatAdd(a.effective, effective);
  Target& t = target(a, other);
  t.total = SatAdd(t.total, effective);
  a.series.Add(hit.bucket, effective, ctx.SeriesLimit());

  Ability& ab = ability(a, spell, via);
  ab.total = SatAdd(ab.total, hit.total);
  ab.effective = SatAdd(ab.effective, effective);
  if (hit.overkill > 0) ab.overkill = SatAdd(ab.overkill, hit.overkill);
  ab.absorbed = SatAdd(ab.absorbed, hit.absorbed);
  ab.resisted = SatAdd(ab.resisted, hit.resisted);
  ab.blocked = SatAdd(ab.blocked, hit.blocked);
  if (hit.periodic) {
    ++ab.ticks;
  } else {
    ++ab.hits;
  }
  if (hit.critical) ++ab.crits;
  if (effective > ab.max) ab.max = effective;
  // The flag is needed because min starts at 0: without it a first hit of 10 would never replace
  // that 0. Hits of 10 and then 12 give min 10 and max 12.
  if (!ab.min_set || effective < ab.min) {
    ab.min = effective;
    ab.min_set = true;
  }
}

// Takes a unit's first action, and ids that are not valid, which return before any slot is made
// and so read as 0 in ActiveMs. The first action counts the whole gap at once, so a unit that acts
// a single time still has active time.
void DamageFacet::markActive(const Context& ctx, UnitId id, base::Time t) {
  if (!ctx.Valid(id)) return;
  if (active_.size() <= id) active_.resize(size_t{id} + 1);
  Activity& a = active_[id];
  const base::Duration gap = ctx.opt().ActiveGap;
  if (!a.seen) {
    a.seen = true;
    a.ms = base::Milliseconds(gap);
  } else {
    const base::Duration d = std::clamp(Elapsed(t, a.last), base::Duration(0), gap);
    a.ms = SatAdd(a.ms, base::Milliseconds(d));
  }
  a.last = t;
}

int64_t DamageFacet::ActiveMs(UnitId id) const { return id < active_.size() ? active_[id].ms : 0; }

void DamageFacet::addDamage(Context& ctx, const event::Event& ev) {
  const UnitId source = ctx.SourceId(ev);
  const UnitId dest = ctx.DestId(ev);
  const UnitId dealer = ctx.Owner(source);
  const int64_t x = ev.Effective();
  const Hit hit = hitOf(ctx, ev, x);
  // Friendly fire stops here: it earns no damage done, no active time and no threat, but still
  // counts as taken below.
  if (opposed(ev)) {
    fold(ctx, actor(Tally::kDamageDone, dealer), hit, dest, via(ctx, source, dealer), ev.Spell);
    MarkActive(ctx, dealer, ev.Time);
    if (ctx.threat != nullptr) ctx.threat->Damage(ctx, ev, dealer, x);
  }
  // The attacker is listed as the root owner with via 0, so the same spell from an owner and from
  // its pet shares one ability row on the victim's side.
  fold(ctx, actor(Tally::kDamageTaken, dest), hit, dealer, 0, ev.Spell);
  if (ctx.mechanics != nullptr) ctx.mechanics->NoteHit(ctx, ev);
}

// Heals have no side check. A heal of 5000 with 2000 overheal and 3000 effective adds 3000 to the
// effective sums of both rows through fold, and the 2000 is then added by hand where it is
// reported.
void DamageFacet::addHeal(Context& ctx, const event::Event& ev) {
  const UnitId source = ctx.SourceId(ev);
  const UnitId dest = ctx.DestId(ev);
  const UnitId healer = ctx.Owner(source);
  const int64_t x = ev.Effective();
  const int64_t overheal = ev.Overheal.V;

  const Hit hit = hitOf(ctx, ev, x);
  const ViaId v = via(ctx, source, healer);
  Actor& done = actor(Tally::kHealingDone, healer);
  fold(ctx, done, hit, dest, v, ev.Spell);
  done.overheal = SatAdd(done.overheal, overheal);
  // These lookups come right after fold used the same target and ability, so they are answered by
  // the last-used fields.
  Target& dt = target(done, dest);
  dt.overheal = SatAdd(dt.overheal, overheal);
  done.absorbed = SatAdd(done.absorbed, ev.Absorbed.V);
  Ability& ab = ability(done, ev.Spell, v);
  ab.overheal = SatAdd(ab.overheal, overheal);

  Actor& taken = actor(Tally::kHealingTaken, dest);
  fold(ctx, taken, hit, healer, 0, ev.Spell);
  // On the receiving side overheal goes to the row and the target, not to the ability.
  taken.overheal = SatAdd(taken.overheal, overheal);
  Target& tt = target(taken, healer);
  tt.overheal = SatAdd(tt.overheal, overheal);

  MarkActive(ctx, healer, ev.Time);
  if (ctx.threat != nullptr) ctx.threat->Healing(ctx, ev, healer, x);
}

namespace {

// A linear scan that keeps first-seen order; the sort by type happens at writing.
void countMiss(std::vector<std::pair<std::string, int64_t>>& misses, std::string_view type) {
  for (auto& [name, n] : misses) {
    if (name == type) {
      ++n;
      return;
    }
  }
  misses.emplace_back(std::string(type), 1);
}

}  // namespace

// A miss creates rows but never reaches fold, so total, hits, targets, series and active time stay
// as they were. A fully absorbed hit of 700 adds one to the ABSORB count and 700 to absorbed on
// each ability row.
void DamageFacet::addMiss(Context& ctx, const event::Event& ev) {
  const UnitId source = ctx.SourceId(ev);
  const UnitId dest = ctx.DestId(ev);
  const UnitId dealer = ctx.Owner(source);
  const bool absorbed = ev.MissType == "ABSORB" && ev.Amount.OK;
  const bool counts_done = opposed(ev);

  // Stays null for same-side misses. The pointer survives the next lookup because that one works
  // on a row of another tally.
  Ability* done = nullptr;
  if (counts_done) {
    done = &ability(actor(Tally::kDamageDone, dealer), ev.Spell, via(ctx, source, dealer));
    countMiss(done->misses, ev.MissType);
  }
  Ability& taken = ability(actor(Tally::kDamageTaken, dest), ev.Spell, 0);
  countMiss(taken.misses, ev.MissType);
  if (absorbed) {
    if (ctx.mechanics != nullptr) ctx.mechanics->NoteAbsorb(ctx, ev);
    taken.absorbed = SatAdd(taken.absorbed, ev.Amount.V);
    if (done != nullptr) done->absorbed = SatAdd(done->absorbed, ev.Amount.V);
  }
}

// Credits the root owner of the shield's caster. The attacker gets nothing here and no healing
// taken row is made for the protected unit.
void DamageFacet::addAbsorb(Context& ctx, const event::Event& ev) {
  if (ev.ExtraUnit.GUID.empty()) return;
  const UnitId caster = ctx.OwnerOf(ev.ExtraUnit.GUID);
  const UnitId dest = ctx.DestId(ev);
  const int64_t amount = ev.Amount.V;

  // The shield's work, tallied as a heal by its caster: a hit, not a tick, with no other amounts.
  Hit hit;
  hit.total = amount;
  hit.effective = amount;
  hit.bucket = ctx.Bucket(ev.Time);

  Actor& done = actor(Tally::kHealingDone, caster);
  fold(ctx, done, hit, dest, 0, ev.ExtraSpell);
  // The Hit was built with absorbed at 0, so the amount is added here and on the ability exactly
  // once; setting it in the Hit as well would double the ability's figure.
  done.absorbed = SatAdd(done.absorbed, amount);
  Ability& ab = ability(done, ev.ExtraSpell, 0);
  ab.absorbed = SatAdd(ab.absorbed, amount);
  MarkActive(ctx, caster, ev.Time);
}

// A rough estimate, not a bound. A row with 2 abilities, 3 targets and 10 series values counts 200
// + 340 + 330 + 40 = 910 bytes.
size_t DamageFacet::TextSizeHint() const {
  size_t n = 0;
  for (const auto& table : tallies_) {
    for (const auto& a : table) {
      if (a) n += 200 + 170 * a->abilities.size() + 110 * a->targets.size() + 4 * a->series.size();
    }
  }
  return n;
}

void DamageFacet::WriteActors(const Context& ctx, Tally tally, base::json::Writer& w) const {
  const auto& table = tallies_[static_cast<size_t>(tally)];
  std::vector<UnitId> ids;
  for (UnitId id = 0; id < table.size(); ++id) {
    if (table[id]) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end(), [&](UnitId a, UnitId b) {
    const int64_t ea = table[a]->effective, eb = table[b]->effective;
    if (ea != eb) return ea > eb;
    // The GUID breaks ties, so the output does not depend on the order in which units were first
    // met.
    return ctx.GUID(a) < ctx.GUID(b);
  });
  // Each unit's `{"guid":..,"name":..` as a target, made once for all the rows that list it.
  std::vector<std::string> targets(ctx.UnitCount());
  w.BeginArray();
  for (UnitId id : ids) writeActor(ctx, tally, id, *table[id], targets, w);
  w.EndArray();
}

void DamageFacet::writeActor(const Context& ctx, Tally tally, UnitId id, const Actor& a,
                             std::vector<std::string>& target_texts, base::json::Writer& w) const {
  const bool healing = tally == Tally::kHealingDone || tally == Tally::kHealingTaken;
  const std::string& guid = ctx.GUID(id);
  w.BeginObject();
  w.Key("guid").String(guid);
  w.Key("name").String(ctx.Name(guid));
  if (const std::string_view cls = ctx.Class(guid); !cls.empty()) w.Key("class").String(cls);
  w.Key("total").Int(a.total);
  w.Key("effective").Int(a.effective);
  if (healing && a.overheal != 0) w.Key("overheal").Int(a.overheal);
  if (tally == Tally::kHealingDone && a.absorbed != 0) w.Key("absorbed").Int(a.absorbed);
  // Active time belongs to the unit, not to the tally, so the same figure shows in each tally
  // where the unit has a row.
  w.Key("active_ms").Int(ActiveMs(id));

  // Positions are sorted instead of abilities: the actor is const here, and this avoids copying
  // names and miss lists.
  std::vector<uint32_t> order(a.abilities.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const Ability& p = a.abilities[x];
    const Ability& q = a.abilities[y];
    if (p.effective != q.effective) return p.effective > q.effective;
    if (p.spell_id != q.spell_id) return p.spell_id < q.spell_id;
    return via_names_[p.via] < via_names_[q.via];
  });
  std::vector<std::pair<std::string_view, int64_t>> misses;
  // The ability and target objects are the most numerous of the tallies: each is written straight into
  // the document in a few steps (the writer places the comma before it, as before an empty raw value).
  std::string& out = *w.out();
  auto writeAbility = [&](const Ability& ab) __attribute__((noinline)) {
    w.Raw("");
    // The size has to cover everything the lambda puts at p. The 20 is the longest 64-bit integer,
    // 19 digits and a minus sign; the 32 leaves room for the two keys, 20 characters together.
    AppendText(out, 32 + 20, [&](char* p) {
      p = PutText(p, "{\"spell_id\":");
      p = base::json::internal::WriteInt(p, ab.spell_id);
      return PutText(p, ",\"name\":");
    });
    base::json::AppendString(&out, ab.name);
    if (ab.via != 0) {
      out.append(",\"via\":");
      base::json::AppendString(&out, via_names_[ab.via]);
    }
    // Room for 11 fields, each with a key of at most 16 characters; the longest here, the one for
    // effective, takes 13. Another field means raising the 11.
    AppendText(out, 11 * (16 + 20), [&](char* p) {
      auto field = [&](std::string_view key, int64_t v) {
        p = PutText(p, key);
        p = base::json::internal::WriteInt(p, v);
      };
      if (ab.school != 0) field(",\"school\":", ab.school);
      field(",\"total\":", ab.total);
      field(",\"effective\":", ab.effective);
      if (tally == Tally::kHealingDone && ab.overheal != 0) field(",\"overheal\":", ab.overheal);
      if (ab.overkill != 0) field(",\"overkill\":", ab.overkill);
      if (ab.absorbed != 0) field(",\"absorbed\":", ab.absorbed);
      if (ab.resisted != 0) field(",\"resisted\":", ab.resisted);
      if (ab.blocked != 0) field(",\"blocked\":", ab.blocked);
      field(",\"hits\":", ab.hits);
      field(",\"crits\":", ab.crits);
      field(",\"ticks\":", ab.ticks);
      return p;
    });
    if (!ab.misses.empty()) {
      // One scratch vector serves all abilities of the row. It holds views into ab.misses, which
      // does not change while the row is written.
      misses.assign(ab.misses.begin(), ab.misses.end());
      sortMisses(misses);
      out.append(",\"misses\":{");
      for (size_t i = 0; i < misses.size(); ++i) {
        if (i != 0) out.push_back(',');
        base::json::AppendString(&out, misses[i].first);
        AppendText(out, 1 + 20, [&](char* p) {
          *p++ = ':';
          return base::json::internal::WriteInt(p, misses[i].second);
        });
      }
      out.push_back('}');
    }
    AppendText(out, 2 * (8 + 20) + 1, [&](char* p) {
      p = PutText(p, ",\"min\":");
      p = base::json::internal::WriteInt(p, ab.min);
      p = PutText(p, ",\"max\":");
      p = base::json::internal::WriteInt(p, ab.max);
      *p++ = '}';
      return p;
    });
  };
  w.Key("abilities").BeginArray();
  for (uint32_t i : order) writeAbility(a.abilities[i]);
  w.EndArray();

  std::vector<std::pair<UnitId, Target>> targets(a.targets.begin(), a.targets.end());
  std::sort(targets.begin(), targets.end(), [&](const auto& x, const auto& y) {
    if (x.second.total != y.second.total) return x.second.total > y.second.total;
    return ctx.GUID(x.first) < ctx.GUID(y.first);
  });
  auto writeTarget = [&](UnitId other, const Target& t) __attribute__((noinline)) {
    // Indexed by unit id, so the vector needs a slot for each unit. Empty means not made yet,
    // which is unambiguous because a finished text starts with a brace. The object is left open so
    // that each row can append its own totals.
    std::string& text = target_texts[other];
    if (text.empty()) {
      const std::string& og = ctx.GUID(other);
      text.append("{\"guid\":");
      base::json::AppendString(&text, og);
      text.append(",\"name\":");
      base::json::AppendString(&text, ctx.Name(og));
    }
    w.Raw("");
    out.append(text);
    AppendText(out, 2 * (12 + 20) + 1, [&](char* p) {
      p = PutText(p, ",\"total\":");
      p = base::json::internal::WriteInt(p, t.total);
      if (healing && t.overheal != 0) {
        p = PutText(p, ",\"overheal\":");
        p = base::json::internal::WriteInt(p, t.overheal);
      }
      *p++ = '}';
      return p;
    });
  };
  w.Key("targets").BeginArray();
  for (const auto& [other, t] : targets) writeTarget(other, t);
  w.EndArray();

  w.Key("series").IntArray(a.series.values());
  w.EndObject();
}

}  // namespace logs::engine::summary::internal
