#include "logs/engine/fight/fight.h"

#include <algorithm>
#include <cstring>
#include <array>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/text.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/internal.h"
#include "logs/engine/units/units.h"

namespace logs::engine::fight {
namespace {

using event::Event;
using units::ValidGUID;

// Only the kind of a GUID matters here, and only for these two; the prefix alone says it.
// Equal texts, tested without the out-of-line three-way compare, and inlined: the tests run for most
// units of most lines.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) { return units::SameText(a, b); }

// Prefix tests of fixed length, which compile to a few loads instead of a call.
[[gnu::always_inline]] inline bool isPlayer(std::string_view guid) {
  return guid.size() >= 7 && std::memcmp(guid.data(), "Player-", 7) == 0;
}
[[gnu::always_inline]] inline bool isCreature(std::string_view guid) {
  return guid.size() >= 9 && std::memcmp(guid.data(), "Creature-", 9) == 0;
}

// a > b for times, spelled out: the three-way compare is not always inlined. The zero time is before
// every other.
bool after(const base::Time& a, const base::Time& b) {
  if (a.IsZero()) return false;
  return b.IsZero() || a.UnixNanos() > b.UnixNanos();
}

// a.Sub(b) > d, without the call when both times are set and their distance fits in 64 bits.
bool apart(const base::Time& a, const base::Time& b, base::Duration d) {
  int64_t ns;
  if (!a.IsZero() && !b.IsZero() && !__builtin_sub_overflow(a.UnixNanos(), b.UnixNanos(), &ns)) {
    return base::Duration(ns) > d;
  }
  return a.Sub(b) > d;
}

bool hostileCombat(const Event& ev) {
  switch (ev.Kind) {
    case event::Kind::kDamage:
    case event::Kind::kDamageLanded:
    case event::Kind::kMissed:
    case event::Kind::kAbsorbed:
    case event::Kind::kPartyKill:
      break;
    default:
      return false;
  }
  uint32_t a = ev.Source.Flags;
  uint32_t b = ev.Dest.Flags;
  return (a != 0 || b != 0) && units::Enemy(a) != units::Enemy(b);
}

// The raid-target icons of a unit's raid-flag word.
constexpr uint32_t kRaidTargetBits = 0xFF;

constexpr std::array<std::string_view, 8> kStopWords = {
    "the", "lord", "high", "grand", "surgeon", "general", "commander", "executor",
};

// ---- JSON reading: a missing key or null keeps the value; a wrong type fails naming the key ----

using Json = nlohmann::ordered_json;

const base::json::FieldReader kRead("fight");

base::Result<Marker> markerFromJSON(const Json& obj) {
  if (!obj.is_object()) return base::Fail("fight: markers: not an object");
  Marker m;
  base::Status st = kRead.String(obj, "guid", &m.GUID);
  if (st) st = kRead.String(obj, "name", &m.Name);
  if (st) st = kRead.Int(obj, "flag", &m.Flag);
  if (st) st = kRead.Time(obj, "time", &m.Time);
  if (!st) return std::unexpected(st.error());
  return m;
}

base::Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("fight: {}", e.what());
  }
}

void writeMarker(base::json::Writer& w, const Marker& m) {
  w.BeginObject();
  w.Key("guid").String(m.GUID);
  w.Key("name").String(m.Name);
  w.Key("flag").Uint(m.Flag);
  w.Key("time").String(m.Time.RFC3339());
  w.EndObject();
}

}  // namespace

// ---- Kind, Fight ----

std::string_view String(Kind kind) { return kind == Kind::kEncounter ? "encounter" : "trash"; }

std::optional<Kind> KindByName(std::string_view name) {
  if (name == "encounter") return Kind::kEncounter;
  if (name == "trash") return Kind::kTrash;
  return std::nullopt;
}

base::Duration Fight::Duration() const {
  if (End < Start) return base::Duration::zero();
  return End.Sub(Start);
}

void WriteJSON(base::json::Writer& w, const Fight& f) {
  w.BeginObject();
  w.Key("index").Int(f.Index);
  w.Key("kind").String(String(f.Kind));
  if (f.EncounterID != 0) w.Key("encounter_id").Int(f.EncounterID);
  w.Key("name").String(f.Name);
  if (f.Difficulty != 0) w.Key("difficulty").Int(f.Difficulty);
  if (f.Size != 0) w.Key("size").Int(f.Size);
  w.Key("kill").Bool(f.Kill);
  w.Key("in_progress").Bool(f.InProgress);
  if (f.ZoneID != 0) w.Key("zone_id").Int(f.ZoneID);
  if (!f.Zone.empty()) w.Key("zone").String(f.Zone);
  w.Key("start").String(f.Start.RFC3339());
  w.Key("end").String(f.End.RFC3339());
  w.Key("start_line").Int(f.StartLine);
  w.Key("end_line").Int(f.EndLine);
  w.Key("start_offset").Int(f.StartOffset);
  w.Key("end_offset").Int(f.EndOffset);
  w.Key("players").BeginArray();
  for (const auto& g : f.Players) w.String(g);
  w.EndArray();
  w.Key("group").BeginArray();
  for (const auto& g : f.Group) w.String(g);
  w.EndArray();
  if (!f.Markers.empty()) {
    w.Key("markers").BeginArray();
    for (const auto& m : f.Markers) writeMarker(w, m);
    w.EndArray();
  }
  w.Key("mob_deaths").Int(f.MobDeaths);
  w.Key("group_kills").Int(f.GroupKills);
  w.Key("deaths").Int(f.Deaths);
  w.Key("group_deaths").Int(f.GroupDeaths);
  if (f.BossHealthPct != 0) w.Key("boss_health_pct").Double(f.BossHealthPct);
  w.EndObject();
}

std::string ToJSON(const Fight& fight, int indent) {
  std::string out;
  base::json::Writer w(&out, indent);
  WriteJSON(w, fight);
  return out;
}

base::Result<Fight> FightFromValue(const nlohmann::ordered_json& obj) {
  if (!obj.is_object()) return base::Fail("fight: fight is not an object");
  Fight f;
  std::string kind;
  base::Status st = kRead.Int(obj, "index", &f.Index);
  if (st) st = kRead.String(obj, "kind", &kind);
  if (st) st = kRead.Int(obj, "encounter_id", &f.EncounterID);
  if (st) st = kRead.String(obj, "name", &f.Name);
  if (st) st = kRead.Int(obj, "difficulty", &f.Difficulty);
  if (st) st = kRead.Int(obj, "size", &f.Size);
  if (st) st = kRead.Bool(obj, "kill", &f.Kill);
  if (st) st = kRead.Bool(obj, "in_progress", &f.InProgress);
  if (st) st = kRead.Int(obj, "zone_id", &f.ZoneID);
  if (st) st = kRead.String(obj, "zone", &f.Zone);
  if (st) st = kRead.Time(obj, "start", &f.Start);
  if (st) st = kRead.Time(obj, "end", &f.End);
  if (st) st = kRead.Int(obj, "start_line", &f.StartLine);
  if (st) st = kRead.Int(obj, "end_line", &f.EndLine);
  if (st) st = kRead.Int(obj, "start_offset", &f.StartOffset);
  if (st) st = kRead.Int(obj, "end_offset", &f.EndOffset);
  if (st) st = kRead.Strings(obj, "players", &f.Players);
  if (st) st = kRead.Strings(obj, "group", &f.Group);
  if (st) st = kRead.Int(obj, "mob_deaths", &f.MobDeaths);
  if (st) st = kRead.Int(obj, "group_kills", &f.GroupKills);
  if (st) st = kRead.Int(obj, "deaths", &f.Deaths);
  if (st) st = kRead.Int(obj, "group_deaths", &f.GroupDeaths);
  if (st) st = kRead.Double(obj, "boss_health_pct", &f.BossHealthPct);
  if (!st) return std::unexpected(st.error());
  // A kind this build does not name reads as trash, the kind without encounter data.
  f.Kind = KindByName(kind).value_or(Kind::kTrash);
  if (auto it = obj.find("markers"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("fight: markers: not a list");
    for (const auto& m : *it) {
      auto marker = markerFromJSON(m);
      if (!marker) return std::unexpected(marker.error());
      f.Markers.push_back(std::move(*marker));
    }
  }
  return f;
}

base::Result<Fight> FightFromJSON(std::string_view json) {
  auto doc = parse(json);
  if (!doc) return std::unexpected(doc.error());
  return FightFromValue(*doc);
}

// ---- Options ----

Options DefaultOptions() { return Options{}; }

Options Normalized(Options o) {
  const Options d;
  if (o.Gap <= base::Duration::zero()) o.Gap = d.Gap;
  if (o.MinTrash < base::Duration::zero()) o.MinTrash = d.MinTrash;
  if (o.Trailing < base::Duration::zero()) o.Trailing = d.Trailing;
  if (o.CritterMaxHP <= 0) o.CritterMaxHP = d.CritterMaxHP;
  if (o.FeignDeathWindow <= base::Duration::zero()) o.FeignDeathWindow = d.FeignDeathWindow;
  return o;
}

// ---- Counter ----

Counter::Counter(const Options& options)
    : critterMaxHP_(options.CritterMaxHP > 0 ? options.CritterMaxHP : 10),
      feignSpells_(options.FeignDeathSpells),
      feignWindow_(options.FeignDeathWindow > base::Duration::zero() ? options.FeignDeathWindow
                                                                      : base::kSecond) {}

Counter Counter::Restore(const Options& options, const Fight& fight) {
  Counter c(options);
  for (const auto& g : fight.Players) {
    Seen& u = c.units_.Emplace(units::GUIDKey(g));
    u.player = true;
    u.playerGUID = isPlayer(g);
  }
  for (const auto& g : fight.Group) {
    Seen& u = c.units_.Emplace(units::GUIDKey(g));
    u.group = true;
    u.playerGUID = isPlayer(g);
  }
  c.deaths_ = fight.Deaths;
  c.groupDeaths_ = fight.GroupDeaths;
  c.baseMobDeaths_ = fight.MobDeaths;
  c.baseGroupKills_ = fight.GroupKills;
  return c;
}

bool Counter::isMob(const Seen& u, uint32_t flags) const {
  if (units::Hostile(flags) || u.hostile) return true;
  if (units::Neutral(flags) && u.groupHit) return u.maxHP < 0 || u.maxHP > critterMaxHP_;
  return false;
}

bool Counter::justFeigned(const Seen& u, base::Time t) const {
  if (!u.feigned || t < u.lastFeign) return false;
  return t.Sub(u.lastFeign) <= feignWindow_;
}

void Counter::observeDeath(const Event& ev, Seen* dest) {
  const auto& d = ev.Dest;
  if (dest == nullptr) return;  // no valid target
  if (isPlayer(d.GUID)) {
    bool in_group = units::InGroup(d.Flags) || dest->group;
    ++deaths_;
    if (in_group) ++groupDeaths_;
    if (justFeigned(*dest, ev.Time)) {
      if (!dest->pending) ++pendingCount_;
      dest->pending = true;
      dest->pendingGroup = in_group;
    }
    return;
  }
  // Totems being destroyed and units fading away are no kills.
  if (ev.Name == "UNIT_DESTROYED" || ev.Name == "UNIT_DISSIPATES") return;
  if (!isMob(*dest, d.Flags)) return;
  if (!dest->died) {
    dest->died = true;
    ++died_;
  }
  if (dest->lastHitByGroup && !dest->groupKilled) {
    dest->groupKilled = true;
    ++groupKilled_;
  }
}

uint32_t Counter::slotSlow(const units::GUIDKey& key) {
  // Registry ids are dense, so the cache is a plain vector; an id past any plausible registry is only
  // looked up by text.
  constexpr uint32_t kMaxCached = uint32_t{1} << 22;
  constexpr uint32_t kNoID = units::GUIDKey::kNoID;
  const uint32_t slot = units_.Slot(key);
  // Idempotent for an entry found by its text, and the answer for one just made.
  units_.At(slot).playerGUID = isPlayer(key.Text);
  if (key.ID >= kMaxCached) return slot;
  if (key.ID >= byUnit_.size()) byUnit_.resize(key.ID + 1, kNoID);
  byUnit_[key.ID] = slot;
  return slot;
}

void Counter::Observe(const Event& ev) { observe(ev, units::KeysOf(ev)); }

void Counter::Observe(const Event& ev, const units::EventKeys& keys) { observe(ev, keys); }

// The segmenter's per-line call: inlined there.
[[gnu::always_inline]] inline void Counter::observe(const Event& ev, const units::EventKeys& keys) {
  const auto& src = ev.Source;
  const auto& dst = ev.Dest;
  // Units: every valid unit gets an entry; an entry with nothing set means the same as no entry.
  // Both entries are made before either is read, since making one may move the other. The keys of
  // units that name none are empty.
  constexpr uint32_t kNone = units::GUIDIndex::kNone;
  constexpr uint32_t kNoID = units::GUIDKey::kNoID;
  const uint32_t si = keys.Source.Text.empty() ? kNone : slotOf(keys.Source);
  uint32_t di = kNone;
  if (!keys.Dest.Text.empty()) {
    // Keys with the same registry id share a slot whatever their texts, so equal ids need no compare;
    // ids of one registry that differ name different texts.
    const uint32_t sid = keys.Source.ID;
    const uint32_t did = keys.Dest.ID;
    if (did != kNoID && did == sid) {
      di = si;
    } else if (did != kNoID && sid != kNoID) {
      di = slotOf(keys.Dest);
    } else {
      di = same(dst.GUID, src.GUID) ? si : slotOf(keys.Dest);
    }
  }
  Seen* s = si == kNone ? nullptr : &units_.At(si);
  Seen* d = di == kNone ? nullptr : &units_.At(di);
  const bool src_player = s != nullptr && s->playerGUID;
  const bool dst_player = d != nullptr && d->playerGUID;
  const bool sample = ev.Adv.OK && ev.Adv.MaxHP > 0;
  auto see = [&](Seen* u, const event::Unit& unit, bool player) __attribute__((always_inline)) {
    if (player) {
      u->player = true;
      if (units::InGroup(unit.Flags)) u->group = true;
      return;
    }
    if (units::Hostile(unit.Flags)) u->hostile = true;
    if (sample && same(ev.Adv.InfoGUID, unit.GUID)) u->maxHP = ev.Adv.MaxHP;
  };
  if (s != nullptr) see(s, src, src_player);
  if (d != nullptr) see(d, dst, dst_player);

  switch (ev.Kind) {
    case event::Kind::kDamage:
      if (d != nullptr && !dst_player) {
        bool by_group = units::InGroup(src.Flags);
        d->lastHitByGroup = by_group;
        if (by_group) d->groupHit = true;
      }
      break;
    case event::Kind::kCastSuccess:
      if (s != nullptr &&
          std::find(feignSpells_.begin(), feignSpells_.end(), ev.Spell.ID) != feignSpells_.end()) {
        s->feigned = true;
        s->lastFeign = ev.Time;
      }
      break;
    case event::Kind::kDeath:
      observeDeath(ev, d);
      break;
    case event::Kind::kPartyKill:
      if (d != nullptr && !dst_player) {
        d->groupHit = true;
        if (isMob(*d, dst.Flags)) {
          if (!d->died) ++died_;
          if (!d->groupKilled) ++groupKilled_;
          d->died = d->groupKilled = true;
        }
      }
      break;
    default:
      break;
  }

  // A player who swings or casts after a death was only feigning.
  if (pendingCount_ == 0 || s == nullptr || !s->pending || !src_player) return;
  revive(ev, s);
}

void Counter::revive(const Event& ev, Seen* s) {
  bool alive = false;
  switch (ev.Kind) {
    case event::Kind::kDamage:
    case event::Kind::kMissed:
      alive = ev.Name.starts_with("SWING_");
      break;
    case event::Kind::kCastStart:
    case event::Kind::kCastSuccess:
      alive = true;
      break;
    default:
      break;
  }
  if (!alive) return;
  --deaths_;
  if (s->pendingGroup) --groupDeaths_;
  s->pending = s->pendingGroup = false;
  --pendingCount_;
}

void Counter::Apply(Fight& f) const {
  f.Players.clear();
  f.Group.clear();
  for (const auto& [guid, u] : units_) {
    if (u.player) f.Players.push_back(guid);
    if (u.group) f.Group.push_back(guid);
  }
  std::sort(f.Players.begin(), f.Players.end());
  std::sort(f.Group.begin(), f.Group.end());
  f.Deaths = deaths_;
  f.GroupDeaths = groupDeaths_;
  f.MobDeaths = died_ + baseMobDeaths_;
  f.GroupKills = groupKilled_ + baseGroupKills_;
}

// ---- BossWatch ----

bool BossWatch::matches(std::string_view unit_name) {
  if (unit_name == name_) return true;
  if (!wordsReady_) {
    words_ = internal::nameWords(name_);
    wordsReady_ = true;
  }
  if (words_.empty()) return false;
  for (const auto& u : internal::nameWords(unit_name)) {
    for (const auto& e : words_) {
      if (internal::sameWord(u, e)) return true;
    }
  }
  return false;
}

void BossWatch::Observe(const Event& ev) {
  if (name_.empty()) return;
  Observe(ev, units::KeysOf(ev));
}

// The unit of a key met before under its registry id, holding the key's own text; else null.
[[gnu::always_inline]] inline BossWatch::BossUnit* BossWatch::known(const units::GUIDKey& key) {
  if (key.ID >= byUnit_.size() || byUnit_[key.ID] == units::GUIDKey::kNoID) return nullptr;
  const uint32_t slot = byUnit_[key.ID];
  // Texts that differ only in bytes that are not UTF-8 share a registry id: the text decides.
  if (!units::SameText((units_.begin() + slot)->first, key.Text)) return nullptr;
  return &units_.At(slot);
}

void BossWatch::Observe(const Event& ev, const units::EventKeys& keys) {
  if (name_.empty()) return;
  constexpr uint32_t kControlled = units::kAffiliationGroup | units::kControlPlayer | units::kTypePetOrGuardian;
  // The amount last: the unit tests are a few loads.
  if (ev.Kind == event::Kind::kHeal && isPlayer(ev.Source.GUID) && isCreature(ev.Dest.GUID) &&
      (ev.Dest.Flags & kControlled) == 0 && ev.Effective() > 0) {
    healed_ = true;
  }

  const auto& adv = ev.Adv;
  // Only a creature's sample counts, and the unit it describes is the source or the destination: the
  // cheap prefix test on the block's own GUID comes before comparing it with theirs.
  if (!adv.OK || adv.MaxHP <= 0 || !isCreature(adv.InfoGUID)) return;
  const event::Unit* u = nullptr;
  const units::GUIDKey* key = nullptr;
  if (same(adv.InfoGUID, ev.Source.GUID)) {
    u = &ev.Source;
    key = &keys.Source;
  } else if (same(adv.InfoGUID, ev.Dest.GUID)) {
    u = &ev.Dest;
    key = &keys.Dest;
  }
  // The unit's GUID is the block's, already known to be a creature's.
  if (u == nullptr || !units::Enemy(u->Flags) || (u->Flags & units::kTypePetOrGuardian) != 0) return;
  bool fresh = false;
  BossUnit* b = known(*key);
  if (b == nullptr) b = &unit(*key, &fresh);
  b->hp = adv.CurrentHP;
  b->maxHP = adv.MaxHP;
  if (fresh || !units::SameText(b->name, u->Name)) {
    b->named = matches(u->Name);
    b->name.assign(u->Name);
  }
}

BossWatch::BossUnit& BossWatch::unit(const units::GUIDKey& key, bool* fresh) {
  constexpr uint32_t kMaxCached = uint32_t{1} << 22;
  constexpr uint32_t kNoID = units::GUIDKey::kNoID;
  if (BossUnit* b = known(key)) {
    *fresh = false;
    return *b;
  }
  const size_t before = units_.size();
  const uint32_t slot = units_.Slot(key);
  *fresh = units_.size() != before;
  if (key.ID < kMaxCached) {
    if (key.ID >= byUnit_.size()) byUnit_.resize(size_t{key.ID} + 1, kNoID);
    byUnit_[key.ID] = slot;
  }
  return units_.At(slot);
}

double BossWatch::Pct(bool kill) const {
  if (kill) return 0;
  if (healed_) return -1;
  bool any_named = std::any_of(units_.begin(), units_.end(), [](const auto& kv) { return kv.second.named; });
  auto in_pool = [&](const BossUnit& b) { return !any_named || b.named; };
  int64_t top = 0;
  for (const auto& [guid, b] : units_) {
    if (in_pool(b)) top = std::max(top, b.maxHP);
  }
  __int128 hp = 0;
  __int128 max = 0;
  for (const auto& [guid, b] : units_) {
    if (!in_pool(b) || static_cast<__int128>(b.maxHP) * 2 < top) continue;
    hp += b.hp;
    max += b.maxHP;
  }
  if (max <= 0) return -1;
  return static_cast<double>(hp) / static_cast<double>(max) * 100;
}

namespace internal {

std::vector<std::string> nameWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  auto end_word = [&] {
    if (cur.size() >= 4 && std::find(kStopWords.begin(), kStopWords.end(), cur) == kStopWords.end()) {
      words.push_back(cur);
    }
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || c == '\'') {
        cur.push_back(static_cast<char>(c));
      } else {
        end_word();
      }
      ++i;
      continue;
    }
    // Two letters outside ASCII lower-case into ASCII: KELVIN SIGN (U+212A, E2 84 AA) to "k" and
    // LATIN CAPITAL LETTER I WITH DOT ABOVE (U+0130, C4 B0) to "i". Every other character outside
    // ASCII separates words.
    std::string_view rest = text.substr(i);
    if (rest.starts_with("\xE2\x84\xAA")) {
      cur.push_back('k');
      i += 3;
      continue;
    }
    if (rest.starts_with("\xC4\xB0")) {
      cur.push_back('i');
      i += 2;
      continue;
    }
    end_word();
    // Skip the whole sequence (or one invalid byte).
    size_t len = 1;
    if ((c & 0xE0) == 0xC0) len = 2;
    else if ((c & 0xF0) == 0xE0) len = 3;
    else if ((c & 0xF8) == 0xF0) len = 4;
    size_t j = 1;
    while (j < len && i + j < text.size() && (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80) ++j;
    i += j;
  }
  end_word();
  return words;
}

bool sameWord(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.size() < 6 || b.size() < 6) return false;
  size_t la = a.size();
  size_t lb = b.size();
  if ((la > lb ? la - lb : lb - la) > 1) return false;
  size_t i = 0;
  size_t j = 0;
  int edits = 0;
  while (i < la && j < lb) {
    if (a[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    if (++edits > 1) return false;
    if (la > lb) {
      ++i;
    } else if (lb > la) {
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
  return static_cast<size_t>(edits) + (la - i) + (lb - j) <= 1;
}

bool bossNameMatches(std::string_view encounter, std::string_view unit) {
  if (encounter == unit) return true;
  auto enc = nameWords(encounter);
  for (const auto& u : nameWords(unit)) {
    for (const auto& e : enc) {
      if (sameWord(u, e)) return true;
    }
  }
  return false;
}

}  // namespace internal

// ---- State ----

void WriteJSON(base::json::Writer& w, const State& s) {
  w.BeginObject();
  w.Key("next").Int(s.Next);
  if (s.Open) {
    w.Key("open");
    WriteJSON(w, *s.Open);
  }
  if (!s.Zone.empty()) w.Key("zone").String(s.Zone);
  if (s.ZoneID != 0) w.Key("zone_id").Int(s.ZoneID);
  w.Key("last_fight").String(s.LastFight.RFC3339());
  if (s.Ending) w.Key("ending").Bool(true);
  w.Key("end_at").String(s.EndAt.RFC3339());
  w.EndObject();
}

std::string ToJSON(const State& state) {
  std::string out;
  base::json::Writer w(&out);
  WriteJSON(w, state);
  return out;
}

base::Result<State> StateFromValue(const nlohmann::ordered_json& obj) {
  if (!obj.is_object()) return base::Fail("fight: state is not an object");
  State s;
  s.Next = 0;
  base::Status st = kRead.Int(obj, "next", &s.Next);
  if (st) st = kRead.String(obj, "zone", &s.Zone);
  if (st) st = kRead.Int(obj, "zone_id", &s.ZoneID);
  if (st) st = kRead.Time(obj, "last_fight", &s.LastFight);
  if (st) st = kRead.Bool(obj, "ending", &s.Ending);
  if (st) st = kRead.Time(obj, "end_at", &s.EndAt);
  if (!st) return std::unexpected(st.error());
  if (auto it = obj.find("open"); it != obj.end() && !it->is_null()) {
    auto f = FightFromValue(*it);
    if (!f) return base::Fail(base::Wrap(f.error(), "fight: open"));
    s.Open = std::move(*f);
  }
  return s;
}

base::Result<State> StateFromJSON(std::string_view json) {
  auto doc = parse(json);
  if (!doc) return std::unexpected(doc.error());
  return StateFromValue(*doc);
}

// ---- Segmenter ----

Segmenter::Segmenter(Options options) : options_(Normalized(std::move(options))) {}

Segmenter Segmenter::Restore(Options options, const fight::State& state) {
  Segmenter s(std::move(options));
  s.next_ = state.Next < 1 ? 1 : state.Next;
  s.zone_ = state.Zone;
  s.zoneID_ = state.ZoneID;
  s.lastHostile_ = state.LastFight;
  // Only an open encounter can be ending: a state saved without its open fight (the session leaves
  // it out and replays the fight's lines) must not close the replayed encounter early.
  s.ending_ = state.Ending && state.Open && state.Open->Kind == Kind::kEncounter;
  s.endAt_ = state.EndAt;
  if (state.Open) {
    const Fight& f = *state.Open;
    s.open_.emplace(OpenFight{f, Counter::Restore(s.options_, f), BossWatch(f.Name), {}, {}});
    for (const auto& m : f.Markers) {
      bool made = false;
      Marker& slot = s.open_->markers.Emplace(units::GUIDKey(m.GUID), &made);
      if (made) slot = m;
    }
  }
  return s;
}

void Segmenter::open(const Event& ev, fight::Kind kind) {
  Fight f;
  f.Index = next_;
  f.Kind = kind;
  f.Name = "Trash";
  f.ZoneID = zoneID_;
  f.Zone = zone_;
  f.Start = f.End = ev.Time;
  f.StartLine = f.EndLine = ev.Line;
  f.StartOffset = f.EndOffset = ev.Offset;
  f.InProgress = true;
  open_.emplace(OpenFight{std::move(f), Counter(options_), BossWatch(), {}, {}});
  ending_ = false;
}

[[gnu::always_inline]] inline void Segmenter::assign(const Event& ev, const units::EventKeys& keys) {
  OpenFight& o = *open_;
  Fight& f = o.fight;
  // The boss watch reads heals and creatures' health samples only; other lines skip the call.
  if (f.Kind == Kind::kEncounter &&
      (ev.Kind == event::Kind::kHeal || (ev.Adv.OK && ev.Adv.MaxHP > 0 && isCreature(ev.Adv.InfoGUID)))) {
    o.boss.Observe(ev, keys);
  }
  if (after(ev.Time, f.End)) f.End = ev.Time;
  f.EndLine = ev.Line;
  f.EndOffset = ev.Offset;
  o.counter.observe(ev, keys);
  // Only the raid-target bits make a marker; the rest of the word is set on every unit in some logs.
  if (((ev.Source.Raid | ev.Dest.Raid) & kRaidTargetBits) == 0) [[likely]] return;
  mark(ev, ev.Source, keys.Source);
  mark(ev, ev.Dest, keys.Dest);
}

void Segmenter::mark(const Event& ev, const event::Unit& u, const units::GUIDKey& key) {
  constexpr uint32_t kMaxCached = uint32_t{1} << 22;
  constexpr uint32_t kNoID = units::GUIDKey::kNoID;
  if ((u.Raid & kRaidTargetBits) == 0) return;
  OpenFight& o = *open_;
  // A unit marked before under its registry id is found without hashing; texts that differ only in
  // bytes that are not UTF-8 share an id, so the text decides.
  if (key.ID < o.markedByUnit.size()) {
    const uint32_t slot = o.markedByUnit[key.ID];
    if (slot != kNoID && units::SameText((o.markers.begin() + slot)->first, key.Text)) return;
  }
  if (!ValidGUID(u.GUID)) return;
  const size_t before = o.markers.size();
  const uint32_t slot = o.markers.Slot(key);
  if (o.markers.size() != before) {
    o.markers.At(slot) = Marker{std::string(u.GUID), std::string(u.Name), u.Raid, ev.Time};
  }
  if (key.ID < kMaxCached) {
    if (key.ID >= o.markedByUnit.size()) o.markedByUnit.resize(size_t{key.ID} + 1, kNoID);
    o.markedByUnit[key.ID] = slot;
  }
}

void Segmenter::assignOut(const Event& ev, const units::EventKeys& keys) { assign(ev, keys); }

namespace {
std::vector<Marker> sortedMarkers(const units::GUIDMap<Marker>& table) {
  std::vector<Marker> out;
  out.reserve(table.size());
  for (const auto& [guid, m] : table) out.push_back(m);
  std::sort(out.begin(), out.end(), [](const Marker& a, const Marker& b) { return a.GUID < b.GUID; });
  return out;
}
}  // namespace

std::optional<Fight> Segmenter::close(int64_t line, int64_t offset, bool* dropped) {
  OpenFight o = std::move(*open_);
  open_.reset();
  ending_ = false;
  Fight& f = o.fight;
  if (line > f.EndLine) {
    f.EndLine = line;
    f.EndOffset = offset;
  }
  f.InProgress = false;
  o.counter.Apply(f);
  if (f.Kind == Kind::kEncounter && (o.boss.Seen() || f.BossHealthPct == 0)) f.BossHealthPct = o.boss.Pct(f.Kill);
  f.Markers = sortedMarkers(o.markers);
  if (f.Kind == Kind::kTrash && f.Duration() < options_.MinTrash) {
    if (dropped) *dropped = true;
    return std::nullopt;
  }
  f.Index = next_++;
  return std::move(f);
}

Fed Segmenter::Feed(const Event& ev) { return Feed(ev, units::KeysOf(ev)); }

Fed Segmenter::Feed(const Event& ev, const units::EventKeys& keys) {
  // Most lines go on the open fight: no zone, encounter start or end, and no reason to close it.
  // One result object on every path, built in place.
  Fed r;
  switch (ev.Kind) {
    case event::Kind::kZoneChange:
    case event::Kind::kEncounterStart:
    case event::Kind::kEncounterEnd:
      feedSlow(ev, keys, r);
      return r;
    default:
      break;
  }
  if (!open_) {
    feedSlow(ev, keys, r);
    return r;
  }
  const Fight& f = open_->fight;
  const bool ends = ending_ && !after(endAt_, ev.Time);
  const bool closes = f.Kind == Kind::kEncounter
                          ? (ending_ ? ends : apart(ev.Time, f.End, kEncounterSilence))
                          : ends || apart(ev.Time, lastHostile_, options_.Gap);
  if (closes) {
    feedSlow(ev, keys, r);
    return r;
  }
  if (hostileCombat(ev)) lastHostile_ = ev.Time;
  assign(ev, keys);
  r.Took = &open_->fight;
  return r;
}

// Any line, in full (Feed's fast path gives the same for the lines it takes); `r` is as Fed() makes it.
void Segmenter::feedSlow(const Event& ev, const units::EventKeys& keys, Fed& r) {
  if (ev.Kind == event::Kind::kZoneChange && ev.Zone) {
    // Kept as the saved state writes it, so a restored segmenter names the same zone.
    zone_ = base::ValidUTF8(ev.Zone->Name) ? std::string(ev.Zone->Name) : base::ToValidUTF8(ev.Zone->Name);
    zoneID_ = ev.Zone->ID;
  }

  // The fight's End is its latest event time, so a stamp that jumps back does not shorten the silence.
  if (open_ && open_->fight.Kind == Kind::kEncounter && !ending_ &&
      apart(ev.Time, open_->fight.End, kEncounterSilence)) {
    r.Closed = close(ev.Line, ev.Offset, &r.Dropped);
  }

  if (ev.Kind == event::Kind::kEncounterStart && ev.Encounter) {
    if (open_) r.Closed = close(ev.Line, ev.Offset, &r.Dropped);
    open(ev, Kind::kEncounter);
    Fight& f = open_->fight;
    f.EncounterID = ev.Encounter->ID;
    f.Name = ev.Encounter->Name;
    f.Difficulty = ev.Encounter->Difficulty;
    f.Size = ev.Encounter->Size;
    open_->boss = BossWatch(ev.Encounter->Name);
    r.Started = true;
    assignOut(ev, keys);
    r.Took = &open_->fight;
    return;
  }

  if (ev.Kind == event::Kind::kEncounterEnd && ev.Encounter && open_ && open_->fight.Kind == Kind::kEncounter) {
    Fight& f = open_->fight;
    f.Kill = ev.Encounter->Kill;
    assignOut(ev, keys);
    f.BossHealthPct = open_->boss.Pct(f.Kill);
    if (options_.Trailing == base::Duration::zero()) {
      r.Closed = close(ev.Line, ev.Offset, &r.Dropped);
      r.TookClosed = true;
    } else {
      ending_ = true;
      endAt_ = ev.Time.Add(options_.Trailing);
      r.Took = &open_->fight;
    }
    return;
  }

  bool hostile = hostileCombat(ev);
  if (open_) {
    if (ending_ && !after(endAt_, ev.Time)) {
      r.Closed = close(ev.Line, ev.Offset, &r.Dropped);
    } else if (open_->fight.Kind == Kind::kTrash && apart(ev.Time, lastHostile_, options_.Gap)) {
      r.Closed = close(ev.Line, ev.Offset, &r.Dropped);
    }
  }
  if (!open_) {
    if (!hostile) return;
    open(ev, Kind::kTrash);
    r.Started = true;
  }
  if (hostile) lastHostile_ = ev.Time;
  assignOut(ev, keys);
  r.Took = &open_->fight;
}

std::optional<Fight> Segmenter::Flush(int64_t end_offset) {
  if (!open_) return std::nullopt;
  // The fight's own EndOffset is where its last line starts; the fight's bytes run to that line's end.
  Fight& f = open_->fight;
  if (end_offset > f.EndOffset) f.EndOffset = end_offset;
  return close(f.EndLine, f.EndOffset, nullptr);
}

bool Segmenter::Ending() const { return open_ && open_->fight.Kind == Kind::kEncounter && ending_; }

std::optional<Fight> Segmenter::CloseEnding(int64_t line, int64_t offset) {
  if (!Ending()) return std::nullopt;
  return close(line, offset, nullptr);
}

Fight Segmenter::copyOpen() const {
  Fight f = open_->fight;
  open_->counter.Apply(f);
  f.Markers = sortedMarkers(open_->markers);
  return f;
}

std::optional<Fight> Segmenter::Open() const {
  if (!open_) return std::nullopt;
  Fight f = copyOpen();
  f.InProgress = true;
  return f;
}

fight::State Segmenter::State() const {
  fight::State s;
  s.Next = next_;
  s.Open = Open();
  s.Zone = zone_;
  s.ZoneID = zoneID_;
  s.LastFight = lastHostile_;
  s.Ending = ending_;
  s.EndAt = endAt_;
  return s;
}

std::string ListFights(const std::vector<Event>& events, int64_t end_offset, const Options& options) {
  Segmenter seg(options);
  std::string out;
  auto emit = [&](const std::optional<Fight>& f) {
    if (!f) return;
    out += ToJSON(*f);
    out.push_back('\n');
  };
  for (const auto& ev : events) emit(seg.Feed(ev).Closed);
  emit(seg.Flush(end_offset));
  return out;
}

}  // namespace logs::engine::fight
