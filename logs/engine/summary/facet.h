// What every facet of a fight summary sees: the fight's context (unit ids, names, owners, times and
// buckets, spell names, combatant records) and the bounded per-bucket series.
//
// A facet is a class in its own files (damage, casts, deaths, mechanics_score, phases, threat, aura,
// resources, roster). It keeps its state in its own members, keyed by UnitId rather than by GUID text,
// takes events through its intake hooks, and writes JSON values (never keys) in Snapshot. The
// accumulator (accumulator.cc) owns one object of each facet and calls them in this fixed order:
//
//   intake of each event, after the swing merge:
//     1. note the time                       (accumulator)
//     2. note the spell's name               (Context::NoteSpell)
//     3. DamageFacet::Add                    damage, healing, absorbs, active time; it calls
//                                            ThreatFacet::Damage / Healing and
//                                            MechanicsFacet::NoteHit / NoteAbsorb
//     4. CastFacet::Add                      casts, interrupts, dispels
//     5. DeathFacet::NoteCreatureCast
//     6. MechanicsFacet::NoteCast
//     7. PhaseFacet::Note
//     8. ThreatFacet::NoteTaunt
//     9. AuraFacet::Add
//    10. ResourceFacet::Add
//    11. DeathFacet::Add
//    12. note the advanced-logging level     (Context::levels)
//    13. combatant info: Context::combatants, then AuraFacet::Seed
//
//   Snapshot, in the document's key order (the accumulator writes every key):
//     "damage_done" .. "healing_taken"  DamageFacet::WriteActors
//     "deaths"                          DeathFacet::Rows, DeathFacet::Write
//     "auras"                           AuraFacet::Rows, AuraFacet::Write
//     "casts", "interrupts", "dispels"  CastFacet::CastRows / ExchangeRows, WriteCasts / WriteExchanges
//     "resources"                       ResourceFacet::Write
//     "threat", "threat_by_target", "taunts"  ThreatFacet::WriteThreat / WritePairs / WriteTaunts
//     "combatants"                      RosterFacet::WriteCombatants
//     "roster"                          RosterFacet::Rows (kept in Summary::Roster), RosterFacet::Write
//     "mechanics"                       MechanicsFacet::WriteBlock (given the rows built above)
//     "phases"                          PhaseFacet::Write
//
// Row builders and writers are const: a snapshot reads the facets and never changes them.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "logs/engine/event/event.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/units/units.h"

namespace logs::engine::summary::internal {

// A GUID's number within one fight: dense, from 0, in the order the fight first named it.
using UnitId = uint32_t;

inline constexpr std::string_view kZeroGUID = "0000000000000000";

// units::ValidGUID, with the all-zero GUID recognised by two word compares.
inline bool ValidGUID(std::string_view guid) {
  return !guid.empty() && !(guid.size() == kZeroGUID.size() && std::memcmp(guid.data(), kZeroGUID.data(), 16) == 0);
}

// A per-bucket series never reaches past this much time from the fight's start (nor past
// kMaxSeriesBuckets entries), so one far-off timestamp cannot make it huge. Amounts beyond the bound still
// count in every total; they only have no bucket.
inline constexpr base::Duration kSeriesSpan = std::chrono::hours(24);
inline constexpr int64_t kMaxSeriesBuckets = int64_t{1} << 20;

// Sums of logged amounts saturate instead of overflowing: a hostile log cannot reach undefined behaviour.
constexpr int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// a == b and a < b as base::Time orders them (the zero time first), always inlined.
[[gnu::always_inline]] inline bool SameTime(base::Time a, base::Time b) {
  return a.IsZero() == b.IsZero() && a.UnixNanos() == b.UnixNanos();
}
[[gnu::always_inline]] inline bool Earlier(base::Time a, base::Time b) {
  return a.IsZero() != b.IsZero() ? a.IsZero() : a.UnixNanos() < b.UnixNanos();
}

// a - b as base::Time::Sub gives it, without the call for two set times whose difference fits.
inline base::Duration Elapsed(base::Time a, base::Time b) {
  int64_t d = 0;
  if (!a.IsZero() && !b.IsZero() && !__builtin_sub_overflow(a.UnixNanos(), b.UnixNanos(), &d)) {
    return base::Duration(d);
  }
  return a.Sub(b);
}

// Hashing for text-keyed tables looked up by std::string_view without making a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A quick hash of a short text such as a GUID: eight bytes at a time, the last word read overlapping.
inline uint64_t HashText(std::string_view s) {
  auto mix = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
  };
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  if (n >= 8) {
    uint64_t w = 0;
    for (; n > 8; p += 8, n -= 8) {
      std::memcpy(&w, p, 8);
      h = mix(h, w);
    }
    std::memcpy(&w, s.data() + s.size() - 8, 8);
    return mix(h, w);
  }
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return mix(h, w);
}

// An open-addressing index from a key of two words to a dense number (the place of the entry in the
// owner's own vector). Entries are never removed; the table doubles when half full.
class FlatIndex {
 public:
  struct Key {
    uint64_t a = 0;
    uint64_t b = 0;
    bool operator==(const Key&) const = default;
  };

  FlatIndex() = default;
  FlatIndex(const FlatIndex&) = default;
  FlatIndex& operator=(const FlatIndex&) = default;
  // A moved-from index is left empty, its kept mask with it.
  FlatIndex(FlatIndex&& o) noexcept
      : slots_(std::move(o.slots_)),
        mask_(std::exchange(o.mask_, 0)),
        size_(std::exchange(o.size_, 0)),
        shift_(std::exchange(o.shift_, 64)) {
    o.slots_.clear();
  }
  FlatIndex& operator=(FlatIndex&& o) noexcept {
    if (this != &o) {
      slots_ = std::move(o.slots_);
      o.slots_.clear();
      mask_ = std::exchange(o.mask_, 0);
      size_ = std::exchange(o.size_, 0);
      shift_ = std::exchange(o.shift_, 64);
    }
    return *this;
  }

  // The number under `key`, or null.
  [[gnu::always_inline]] const uint32_t* Find(Key key) const {
    if (mask_ == 0) return nullptr;  // no slots yet
    const size_t mask = mask_;
    for (size_t i = place(key);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.value == kEmpty) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  // The number under `key`, storing `value` there first when the key is new; second: whether it was.
  std::pair<uint32_t, bool> TryEmplace(Key key, uint32_t value) {
    if ((size_ + 1) * 2 > mask_ + 1) grow();
    const size_t mask = mask_;
    for (size_t i = place(key);; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.value == kEmpty) {
        s.key = key;
        s.value = value;
        ++size_;
        return {value, true};
      }
      if (s.key == key) return {s.value, false};
    }
  }
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    Key key;
    uint32_t value = kEmpty;
  };
  // Multiplicative hashing: the top bits of the mixed key pick the slot.
  size_t place(Key k) const {
    return static_cast<size_t>((k.a * 0x9E3779B97F4A7C15ull + k.b * 0xC2B2AE3D27D4EB4Full) >> shift_);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    shift_ = 64 - std::countr_zero(slots_.size());
    mask_ = slots_.size() - 1;
    const size_t mask = mask_;
    for (const Slot& s : old) {
      if (s.value == kEmpty) continue;
      size_t i = place(s.key);
      while (slots_[i].value != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;  // slots_.size() - 1, kept; 0 before the first slots
  size_t size_ = 0;
  int shift_ = 64;
};

// For writers that put compact JSON text straight into a document: appends at most `max` bytes to
// `out` in one step, f(at) writing them from `at` and returning their end.
template <typename F>
[[gnu::always_inline]] inline void AppendText(std::string& out, size_t max, F&& f) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + max, [&](char* base, size_t) { return static_cast<size_t>(f(base + old) - base); });
}

// Copies `text` to `at`; returns its end.
[[gnu::always_inline]] inline char* PutText(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// to = from, where from is no part of to: copied in place when it fits, without the general replace's
// work for overlapping texts.
[[gnu::always_inline]] inline void AssignText(std::string& to, std::string_view from) {
  const size_t n = from.size();
  if (n == to.size()) {
    if (n != 0) std::memcpy(to.data(), from.data(), n);
    return;
  }
  if (n > to.capacity()) {
    to.assign(from);
    return;
  }
  to.resize_and_overwrite(n, [&](char* p, size_t) {
    if (n != 0) std::memcpy(p, from.data(), n);
    return n;
  });
}

// Quotes texts into a compact document, keeping the last one: rows written in order often repeat it.
class LastQuoted {
 public:
  void Append(std::string& out, std::string_view text) {
    if (!has_ || !units::SameText(text, text_)) {
      quoted_.clear();
      base::json::AppendString(&quoted_, text);
      text_.assign(text);
      has_ = true;
    }
    out.append(quoted_);
  }

 private:
  std::string text_;
  std::string quoted_;
  bool has_ = false;
};

// Appends `,"spell_id":<id>,"spell_name":<name>` to a compact document.
inline void AppendSpell(std::string& out, int64_t id, std::string_view name) {
  AppendText(out, 12 + 20 + 15, [&](char* p) {
    p = PutText(p, ",\"spell_id\":");
    p = base::json::internal::WriteInt(p, id);
    return PutText(p, ",\"spell_name\":");
  });
  base::json::AppendString(&out, name);
}

template <typename T>
class Series {
 public:
  // The entry of bucket b, growing the series with `fill` up to it; null when b is at or past `limit`.
  [[gnu::always_inline]] T* At(int64_t b, int64_t limit, T fill = T{}) {
    if (b < 0 || b >= limit) return nullptr;
    const auto n = static_cast<size_t>(b);
    if (values_.size() <= n) {
      // Mostly the next bucket only.
      if (values_.size() == n) {
        values_.push_back(fill);
      } else {
        values_.resize(n + 1, fill);
      }
    }
    return &values_[n];
  }
  // Adds v to bucket b; false when b lies past the bound (and nothing is stored).
  [[gnu::always_inline]] bool Add(int64_t b, T v, int64_t limit) {
    T* slot = At(b, limit);
    if (slot == nullptr) return false;
    if constexpr (std::is_same_v<T, int64_t>) {
      *slot = SatAdd(*slot, v);
    } else {
      *slot += v;
    }
    return true;
  }
  const std::vector<T>& values() const { return values_; }
  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }

 private:
  std::vector<T> values_;
};

class DamageFacet;
class CastFacet;
class DeathFacet;
class MechanicsFacet;
class PhaseFacet;
class ThreatFacet;
class AuraFacet;
class ResourceFacet;
class RosterFacet;

// The combatant record an event carries, shared between copies of the event.
using CombatantRef = decltype(event::Event::Combatant);

// The shared per-fight context. Facets read it; the accumulator fills the time fields, the spell names,
// the levels and the combatants.
class Context {
 public:
  explicit Context(Options opt);  // opt with defaults already filled in

  const Options& opt() const { return opt_; }

  base::Time start;  // the fight's start
  base::Time end;    // the latest event time noted

  // --- Units ---
  // The id of a GUID, made on first use. The empty text is a GUID like any other.
  UnitId Id(std::string_view guid) {
    for (size_t i = 0; i < line_.size(); ++i) {
      LineUnit& u = line_[i];
      if (u.guid == guid.data() && u.size == guid.size() && u.guid != nullptr) {
        if (u.id == kNoId) u.id = resolve(i);
        return u.id;
      }
    }
    return lookup(guid);
  }
  // Id of the current event's source, destination or advanced-block unit: the same as Id of that GUID,
  // looking at its own entry first.
  [[gnu::always_inline]] UnitId SourceId(const event::Event& ev) { return slotId(0, ev.Source.GUID); }
  [[gnu::always_inline]] UnitId DestId(const event::Event& ev) { return slotId(1, ev.Dest.GUID); }
  UnitId InfoId(const event::Event& ev) { return slotId(2, ev.Adv.InfoGUID); }
  // The id of a GUID already named in this fight.
  std::optional<UnitId> Find(std::string_view guid) const;

  // While one event is taken in, the GUIDs of its units are asked for over and over by the facets:
  // they are recognised by where their text lies in the event, and looked up once. When the event is
  // the one the registry observed last, the registry's ids of its units lead to ours without hashing.
  // BeginEvent names the event (which must outlive the intake); EndEvent forgets it. `ids`, when
  // given, are the registry's ids of this very event's units; without them the registry's last
  // observed ids are tried, and what they lead to is checked against the GUID.
  void BeginEvent(const event::Event& ev, const units::Observed* ids = nullptr) {
    units::Observed seen;
    vouched_ = ids != nullptr && opt_.Registry != nullptr;
    if (vouched_) {
      seen = *ids;
      generation_ = opt_.Registry->Generation();
    } else if (opt_.Registry != nullptr) {
      seen = opt_.Registry->LastObserved();
    }
    line_[0] = {ev.Source.GUID.data(), ev.Source.GUID.size(), kNoId, seen.Source};
    line_[1] = {ev.Dest.GUID.data(), ev.Dest.GUID.size(), kNoId, seen.Dest};
    line_[2] = {ev.Adv.InfoGUID.data(), ev.Adv.InfoGUID.size(), kNoId, units::kNoUnit};
  }
  void EndEvent() {
    for (LineUnit& u : line_) u.guid = nullptr;
  }
  const std::string& GUID(UnitId id) const { return guids_[id]; }
  // Whether the unit's GUID text is not empty.
  bool HasText(UnitId id) const { return !views_[id].empty(); }
  // Whether the unit's GUID names a unit: neither empty nor the all-zero GUID.
  bool Valid(UnitId id) const { return valid_[id] != 0; }
  size_t UnitCount() const { return guids_.size(); }

  // Display name: "Environment" for the all-zero GUID, else the registry's name, else the GUID itself.
  // The view points into the registry, the argument or this context; copy it to keep it past the next
  // change of the registry.
  std::string_view Name(std::string_view guid) const {
    if (opt_.Registry != nullptr) {
      if (const UnitId* id = lineId(guid)) return known(*id).name;
    }
    return units::Name(opt_.Registry, guid);
  }
  [[gnu::always_inline]] std::string_view Name(UnitId id) const {
    if (opt_.Registry == nullptr) return units::Name(nullptr, GUID(id));
    return known(id).name;
  }
  // The root owner (registry owner links, at most 8 hops); the unit itself without a registry.
  UnitId Owner(UnitId id) {
    if (opt_.Registry == nullptr) return id;
    if (const UnitId owner = known(id).owner; owner != kNoId) return owner;
    return walkOwner(id);
  }
  UnitId OwnerOf(std::string_view guid) { return Owner(Id(guid)); }
  // Whether the registry knows the GUID as a player.
  bool IsPlayer(std::string_view guid) const;
  // The registry's unit of a GUID, or null (no registry, or not registered).
  const units::Unit* Unit(std::string_view guid) const;
  // The registry unit's class, empty when unknown.
  std::string_view Class(std::string_view guid) const;
  // The kind the unit's GUID gives (units::Parse), worked out once per id.
  units::Kind Kind(UnitId id) {
    if (id < kinds_.size() && kinds_[id] != kKindUnknown) return static_cast<units::Kind>(kinds_[id]);
    return kindSlow(id);
  }
  // A number that changes whenever a name or an owner given above may change (0 without a registry,
  // where none ever does), for facets that keep what they derive from them.
  uint64_t NamesGeneration() const { return opt_.Registry == nullptr ? 0 : opt_.Registry->Generation(); }

  // --- Times ---
  // Whole milliseconds since the start, truncated; 0 before the start.
  [[gnu::always_inline]] int64_t Ms(base::Time t) const { return since(t).ms; }
  // The same for a time kept from an earlier event, worked out without displacing the event's own
  // time from the cache.
  int64_t MsOf(base::Time t) const { return t < start ? 0 : base::Milliseconds(Elapsed(t, start)); }
  // The series index of t: (t - start) / Bucket, truncated; 0 before the start.
  [[gnu::always_inline]] int64_t Bucket(base::Time t) const { return since(t).bucket; }
  // How many buckets a series may hold.
  int64_t SeriesLimit() const { return series_limit_; }

  // --- Spell names ---
  // Keeps the event's spell name under its id (id not 0, name not empty; the latest wins).
  [[gnu::always_inline]] void NoteSpell(const event::Event& ev) {
    if (ev.Spell.ID == 0 || ev.Spell.Name.empty()) return;
    // The same few spells come again and again: a small cache of where their names are kept skips
    // the table.
    const SpellSlot& c = spell_cache_[static_cast<uint64_t>(ev.Spell.ID) % kSpellCache];
    std::string* kept = c.name != nullptr && c.id == ev.Spell.ID ? c.name : keptSpell(ev.Spell.ID);
    if (!units::SameText(*kept, ev.Spell.Name)) kept->assign(ev.Spell.Name);
  }
  // The latest name of a spell id, empty when none.
  std::string_view SpellName(int64_t id) const;

  // Highest advanced-logging level seen per unit, and the latest combatant record per unit.
  std::vector<int64_t> levels;  // by UnitId; 0 where none was seen
  std::unordered_map<UnitId, CombatantRef> combatants;

  // The sibling facets, for the few places one facet feeds or reads another.
  DamageFacet* damage = nullptr;
  CastFacet* casts = nullptr;
  DeathFacet* deaths = nullptr;
  MechanicsFacet* mechanics = nullptr;
  PhaseFacet* phases = nullptr;
  ThreatFacet* threat = nullptr;
  AuraFacet* auras = nullptr;
  ResourceFacet* resources = nullptr;
  RosterFacet* roster = nullptr;

 private:
  static constexpr UnitId kNoId = UINT32_MAX;

  // What the registry answered for a unit, kept while its generation (and, for what an added unit
  // could change, its size) stays the same.
  struct Known {
    uint64_t generation = 0;  // 0: nothing kept (the registry's numbers start at 1)
    size_t size = 0;          // the registry's size then
    const units::Unit* unit = nullptr;
    std::string_view name;
    UnitId owner = kNoId;     // kNoId: not asked for yet
    bool owner_open = false;  // the owner walk ended at an unregistered GUID
    UnitId owner_checked = kNoId;  // that GUID's id, kept across a change of size
  };
  struct LineUnit {
    const char* guid = nullptr;  // where the text lies in the event being taken in; null: no entry
    size_t size = 0;
    UnitId id = kNoId;  // kNoId until first asked for
    units::UnitID observed = units::kNoUnit;  // the registry's id of the unit, if it observed the event
  };
  // A registry id to the id it last led to, and the registry's generation under which that link is
  // trusted without a look at the text (0: none).
  struct RegistryLink {
    UnitId id = kNoId;
    uint64_t generation = 0;
  };
  // A slot of the GUID table: the id plus one (0: empty) and the top half of the text's hash.
  struct IdSlot {
    uint32_t id1 = 0;
    uint32_t hash = 0;
  };

  UnitId lookup(std::string_view guid);
  void growIds();
  // The id of the event's unit i (0 source, 1 destination, 2 the advanced block's unit): first through
  // the registry's id of it, then by the table. What a registry id leads to is checked against the
  // text, unless the id is vouched for and the link is trusted under the registry's present generation
  // (see trustLink).
  UnitId resolve(size_t i) {
    if (i == 2) return resolveInfo();
    const LineUnit& u = line_[i];
    if (u.observed < by_registry_id_.size()) {
      RegistryLink& link = by_registry_id_[u.observed];
      const UnitId id = link.id;
      if (id != kNoId) {
        if (vouched_ && link.generation == generation_) return id;
        if (views_[id].size() == u.size && units::SameText(views_[id].data(), u.guid, u.size)) {
          trustLink(link);
          return id;
        }
      }
    }
    return resolveSlow(i);
  }
  // A link just found right for an event whose registry ids were vouched for is trusted while the
  // registry's generation stays put: the registry object is then the same (its ids are stable for its
  // life), and a registry id leads back to one GUID text only when that text is ASCII (a GUID with
  // bytes that are not UTF-8 shares its id with every text that repairs to the same).
  void trustLink(RegistryLink& link) {
    if (vouched_ && ascii_[link.id] != 0) link.generation = generation_;
  }
  UnitId resolveSlow(size_t i);
  // The advanced block's unit: mostly the source or the destination, whose text it repeats.
  UnitId resolveInfo() {
    const LineUnit& u = line_[2];
    for (size_t j = 0; j < 2; ++j) {
      LineUnit& o = line_[j];
      if (o.guid != nullptr && o.size == u.size && units::SameText(o.guid, u.guid, u.size)) {
        if (o.id == kNoId) o.id = resolve(j);
        return o.id;
      }
    }
    return lookup(std::string_view(u.guid, u.size));
  }
  [[gnu::always_inline]] UnitId slotId(size_t i, std::string_view guid) {
    LineUnit& u = line_[i];
    if (u.guid == guid.data() && u.size == guid.size() && u.guid != nullptr) {
      if (u.id == kNoId) u.id = trusted(i);
      return u.id;
    }
    return Id(guid);
  }
  // resolve, with its commonest answer (a vouched-for registry id over a trusted link) taken on the spot.
  [[gnu::always_inline]] UnitId trusted(size_t i) {
    if (i != 2 && vouched_) {
      const LineUnit& u = line_[i];
      if (u.observed < by_registry_id_.size()) {
        const RegistryLink& link = by_registry_id_[u.observed];
        if (link.id != kNoId && link.generation == generation_) return link.id;
      }
    }
    return resolve(i);
  }
  // The id of one of the current event's units already resolved, or null.
  const UnitId* lineId(std::string_view guid) const {
    for (const LineUnit& u : line_) {
      if (u.guid == guid.data() && u.size == guid.size() && u.guid != nullptr && u.id != kNoId) return &u.id;
    }
    return nullptr;
  }
  // The registry's answers for a unit, refreshed when the registry has changed. Needs a registry.
  [[gnu::always_inline]] Known& known(UnitId id) const {
    Known& k = known_[id];
    if (k.generation == opt_.Registry->Generation() && k.unit != nullptr && !k.owner_open) return k;
    return refreshKnown(id);
  }
  Known& refreshKnown(UnitId id) const;
  UnitId walkOwner(UnitId id);

  // Ms and Bucket of one time, kept for the next question: the facets ask about the event's time
  // again and again.
  struct Since {
    base::Time t;
    base::Time start;
    int64_t ms = 0;
    int64_t bucket = 0;
  };
  [[gnu::always_inline]] const Since& since(base::Time t) const {
    if (!(SameTime(since_.t, t) && SameTime(since_.start, start))) refreshSince(t);
    return since_;
  }
  void refreshSince(base::Time t) const;
  mutable Since since_;

  Options opt_;
  int64_t series_limit_ = 1;
  std::array<LineUnit, 3> line_{};
  std::deque<std::string> guids_;  // by id
  std::vector<std::string_view> views_;  // by id: guids_ again, one load away
  std::vector<uint8_t> valid_;           // by id: units::ValidGUID of the GUID
  std::vector<uint8_t> ascii_;           // by id: whether the GUID's bytes are all below 0x80
  std::vector<IdSlot> id_slots_;   // open addressing over guids_; a power of two in size
  mutable std::vector<Known> known_;  // by id
  std::vector<RegistryLink> by_registry_id_;
  bool vouched_ = false;     // the event under way came with its registry ids
  uint64_t generation_ = 0;  // the registry's generation then
  std::unordered_map<int64_t, std::string> spell_names_;
  // Where a spell's name lies in spell_names_ (its nodes never move), by id modulo kSpellCache.
  struct SpellSlot {
    int64_t id = 0;
    std::string* name = nullptr;
  };
  static constexpr size_t kSpellCache = 1024;
  std::array<SpellSlot, kSpellCache> spell_cache_{};
  // The kept name of a spell id, made empty when new, and cached.
  std::string* keptSpell(int64_t id);
  units::Kind kindSlow(UnitId id);
  static constexpr uint8_t kKindUnknown = 0xFF;
  std::vector<uint8_t> kinds_;  // by id: what the GUID says of itself, kKindUnknown until asked
};

// The rank of each unit that `unitOf` gives for some item, in GUID order, indexed by unit id (other
// ids are left at UINT32_MAX). Distinct ids have distinct GUIDs, so the units are sorted once and
// rows keyed by unit can then be sorted by rank rather than by GUID text.
template <typename Items, typename UnitOf>
std::vector<uint32_t> RanksByGUID(const Context& ctx, const Items& items, UnitOf unitOf) {
  constexpr uint32_t kUnranked = UINT32_MAX;
  std::vector<uint32_t> rank(ctx.UnitCount(), kUnranked);
  std::vector<UnitId> units;
  for (const auto& item : items) {
    const UnitId u = unitOf(item);
    if (rank[u] == kUnranked) {
      rank[u] = 0;
      units.push_back(u);
    }
  }
  std::sort(units.begin(), units.end(), [&](UnitId a, UnitId b) { return ctx.GUID(a) < ctx.GUID(b); });
  for (uint32_t k = 0; k < units.size(); ++k) rank[units[k]] = k;
  return rank;
}

// The options with every value below 1 replaced by its default and an absent threat model by the zero
// BaseThreat.
Options WithDefaults(Options opt);

}  // namespace logs::engine::summary::internal
