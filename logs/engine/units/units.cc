#include "logs/engine/units/units.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <array>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/text.h"
#include "logs/engine/event/event.h"

namespace logs::engine::units {
namespace {

constexpr std::array<std::string_view, 7> kKindNames = {
    "none", "player", "creature", "pet", "vehicle", "object", "unknown",
};

struct SpecRow {
  int64_t id;
  std::string_view class_name;
  std::string_view spec_name;
};

constexpr SpecRow kSpecs[] = {
    {250, "Death Knight", "Blood"},       {251, "Death Knight", "Frost"},
    {252, "Death Knight", "Unholy"},      {577, "Demon Hunter", "Havoc"},
    {581, "Demon Hunter", "Vengeance"},   {1480, "Demon Hunter", "Devourer"},
    {102, "Druid", "Balance"},            {103, "Druid", "Feral"},
    {104, "Druid", "Guardian"},           {105, "Druid", "Restoration"},
    {1467, "Evoker", "Devastation"},      {1468, "Evoker", "Preservation"},
    {1473, "Evoker", "Augmentation"},     {253, "Hunter", "Beast Mastery"},
    {254, "Hunter", "Marksmanship"},      {255, "Hunter", "Survival"},
    {62, "Mage", "Arcane"},               {63, "Mage", "Fire"},
    {64, "Mage", "Frost"},                {268, "Monk", "Brewmaster"},
    {269, "Monk", "Windwalker"},          {270, "Monk", "Mistweaver"},
    {65, "Paladin", "Holy"},              {66, "Paladin", "Protection"},
    {70, "Paladin", "Retribution"},       {256, "Priest", "Discipline"},
    {257, "Priest", "Holy"},              {258, "Priest", "Shadow"},
    {259, "Rogue", "Assassination"},      {260, "Rogue", "Outlaw"},
    {261, "Rogue", "Subtlety"},           {262, "Shaman", "Elemental"},
    {263, "Shaman", "Enhancement"},       {264, "Shaman", "Restoration"},
    {265, "Warlock", "Affliction"},       {266, "Warlock", "Demonology"},
    {267, "Warlock", "Destruction"},      {71, "Warrior", "Arms"},
    {72, "Warrior", "Fury"},              {73, "Warrior", "Protection"},
};

// The NPC id part of a GUID: a decimal (an optional "+" allowed), saturating at the int64 maximum;
// anything else reads as 0. The parts never carry a "-", which separates them.
int64_t npcNumber(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  int64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
  }
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || ptr != part.data() + part.size()) return 0;
  return v;
}

bool byGUID(const Unit& a, const Unit& b) { return a.GUID < b.GUID; }

// Parse(guid).Kind == Kind::kNone, without the rest of Parse: most owner fields are the all-zero GUID.
[[gnu::always_inline]] inline bool namesNone(std::string_view guid) {
  if (SameText(guid, kZeroGUID)) return true;
  // A GUID that does not start with a zero (every unit's does not) is decided by one byte.
  if (!guid.empty() && guid.front() != '0') return false;
  return guid.find_first_not_of('0') == std::string_view::npos;
}

// JSON reading helpers: a missing key or null leaves the value as it is; a value of the wrong type
// fails with the key's name.
using Json = nlohmann::ordered_json;

const base::json::FieldReader kRead("units");

base::Result<Unit> unitFromJSON(const Json& obj) {
  if (!obj.is_object()) return base::Fail("units: unit is not an object");
  Unit u;
  std::string kind;
  base::Status st = kRead.String(obj, "guid", &u.GUID);
  if (st) st = kRead.String(obj, "name", &u.Name);
  if (st) st = kRead.String(obj, "kind", &kind);
  if (st) st = kRead.Int(obj, "npc_id", &u.NPCID);
  if (st) st = kRead.Int(obj, "flags", &u.Flags);
  if (st) st = kRead.String(obj, "owner_guid", &u.OwnerGUID);
  if (st) st = kRead.String(obj, "class", &u.Class);
  if (st) st = kRead.String(obj, "class_source", &u.ClassSource);
  if (st) st = kRead.Int(obj, "spec_id", &u.SpecID);
  if (st) st = kRead.String(obj, "spec", &u.Spec);
  if (st) st = kRead.Int(obj, "item_level", &u.ItemLevel);
  if (st) st = kRead.Time(obj, "first_seen", &u.FirstSeen);
  if (st) st = kRead.Time(obj, "last_seen", &u.LastSeen);
  if (!st) return std::unexpected(st.error());
  // A kind this build does not name is taken from the GUID again.
  auto k = KindByName(kind);
  u.Kind = k ? *k : Parse(u.GUID).Kind;
  return u;
}

}  // namespace

std::string_view String(Kind kind) {
  auto n = static_cast<size_t>(kind);
  return n < kKindNames.size() ? kKindNames[n] : "unknown";
}

std::optional<Kind> KindByName(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

GUIDParts Parse(std::string_view guid) {
  GUIDParts p{guid, Kind::kUnknown, 0};
  if (guid.find_first_not_of('0') == std::string_view::npos) {
    p.Kind = Kind::kNone;
    return p;
  }
  if (guid.starts_with("Player-")) {
    p.Kind = Kind::kPlayer;
    return p;
  }
  if (guid.starts_with("Creature-")) {
    p.Kind = Kind::kCreature;
  } else if (guid.starts_with("Pet-")) {
    p.Kind = Kind::kPet;
  } else if (guid.starts_with("Vehicle-")) {
    p.Kind = Kind::kVehicle;
  } else if (guid.starts_with("GameObject-")) {
    p.Kind = Kind::kObject;
  } else {
    return p;
  }
  // Parts counted from one: the sixth is the NPC id, and there must be at least seven.
  std::string_view sixth;
  size_t parts = 1;
  size_t start = 0;
  for (size_t i = 0; i <= guid.size() && parts <= 7; ++i) {
    if (i == guid.size() || guid[i] == '-') {
      if (parts == 6) sixth = guid.substr(start, i - start);
      if (i == guid.size()) break;
      ++parts;
      start = i + 1;
    }
  }
  if (parts >= 7) p.NPCID = npcNumber(sixth);
  return p;
}

const SpecTable& ClassBySpecID() {
  static const SpecTable table = [] {
    SpecTable t;
    for (const auto& row : kSpecs) t.emplace(row.id, std::string(row.class_name));
    return t;
  }();
  return table;
}

const SpecTable& SpecNameByID() {
  static const SpecTable table = [] {
    SpecTable t;
    for (const auto& row : kSpecs) t.emplace(row.id, std::string(row.spec_name));
    return t;
  }();
  return table;
}

// ---- JSON ----

void WriteJSON(base::json::Writer& w, const Unit& u) {
  w.BeginObject();
  w.Key("guid").String(u.GUID);
  w.Key("name").String(u.Name);
  w.Key("kind").String(String(u.Kind));
  if (u.NPCID != 0) w.Key("npc_id").Int(u.NPCID);
  w.Key("flags").Uint(u.Flags);
  if (!u.OwnerGUID.empty()) w.Key("owner_guid").String(u.OwnerGUID);
  if (!u.Class.empty()) w.Key("class").String(u.Class);
  if (!u.ClassSource.empty()) w.Key("class_source").String(u.ClassSource);
  if (u.SpecID != 0) w.Key("spec_id").Int(u.SpecID);
  if (!u.Spec.empty()) w.Key("spec").String(u.Spec);
  if (u.ItemLevel != 0) w.Key("item_level").Int(u.ItemLevel);
  w.Key("first_seen").String(u.FirstSeen.RFC3339());
  w.Key("last_seen").String(u.LastSeen.RFC3339());
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const State& state) {
  w.BeginObject().Key("units").BeginArray();
  for (const auto& u : state.Units) WriteJSON(w, u);
  w.EndArray().EndObject();
}

std::string ToJSON(const State& state) {
  std::string out;
  base::json::Writer w(&out);
  WriteJSON(w, state);
  return out;
}

base::Result<State> StateFromValue(const nlohmann::ordered_json& json) {
  if (!json.is_object()) return base::Fail("units: state is not an object");
  State state;
  auto it = json.find("units");
  if (it == json.end() || it->is_null()) return state;
  if (!it->is_array()) return base::Fail("units: units: not a list");
  state.Units.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    auto u = unitFromJSON((*it)[i]);
    if (!u) return base::Fail(base::Wrapf(u.error(), "units: unit {}", i));
    state.Units.push_back(std::move(*u));
  }
  return state;
}

base::Result<State> StateFromJSON(std::string_view json) {
  nlohmann::ordered_json doc;
  try {
    doc = base::json::Parse(json);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("units: {}", e.what());
  }
  return StateFromValue(doc);
}

// ---- Registry ----

namespace {

// Texts from the log are kept as valid UTF-8, the form the saved state writes, so a restored registry
// holds the same texts as the live one.
void assignText(std::string* out, std::string_view text) {
  if (base::ValidUTF8(text)) {
    out->assign(text);
    return;
  }
  std::string fixed = base::ToValidUTF8(text);
  if (*out != fixed) *out = std::move(fixed);
}

}  // namespace

EventKeys KeysOf(const event::Event& ev) {
  auto key = [](std::string_view guid) { return ValidGUID(guid) ? GUIDKey(guid) : GUIDKey(); };
  return EventKeys{key(ev.Source.GUID), key(ev.Dest.GUID), key(ev.ExtraUnit.GUID)};
}

uint64_t Registry::Stamp::next() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

std::vector<std::unique_ptr<Unit>> copyUnits(const std::vector<std::unique_ptr<Unit>>& from) {
  std::vector<std::unique_ptr<Unit>> out;
  out.reserve(from.size());
  for (const auto& u : from) out.push_back(std::make_unique<Unit>(*u));
  return out;
}

}  // namespace

Registry::Registry(const Registry& other) : options_(other.options_), units_(copyUnits(other.units_)) {
  rebuildIndex();
}

Registry& Registry::operator=(const Registry& other) {
  if (this != &other) {
    options_ = other.options_;
    units_ = copyUnits(other.units_);
    last_ = Observed{};
    recent_ = {};
    clearCheckpoint();
    rebuildIndex();
    generation_.Renew();
  }
  return *this;
}

void Registry::rebuildIndex() {
  index_.Clear();
  for (size_t i = 0; i < units_.size(); ++i) index_.Insert(HashGUID(units_[i]->GUID), static_cast<UnitID>(i));
  resolveOwners();
}

void Registry::resolveOwners() {
  owners_.assign(units_.size(), kNoUnit);
  for (size_t i = 0; i < units_.size(); ++i) {
    if (!units_[i]->OwnerGUID.empty()) owners_[i] = IDOf(units_[i]->OwnerGUID);
  }
}

UnitID Registry::add(Unit unit) {
  generation_.Renew();
  // The index holds no text, so replacing a unit of the same GUID leaves it as it is.
  UnitID id = find(GUIDKey(unit.GUID));
  if (id != kNoUnit) {
    keep(id);
    *units_[id] = std::move(unit);
  } else {
    id = static_cast<UnitID>(units_.size());
    index_.Insert(HashGUID(unit.GUID), id);
    units_.push_back(std::make_unique<Unit>(std::move(unit)));
    owners_.push_back(kNoUnit);
  }
  return id;
}

Registry Registry::Restore(Options options, const units::State& state) {
  Registry reg(std::move(options));
  for (const auto& u : state.Units) reg.add(u);
  reg.resolveOwners();
  return reg;
}

Registry Registry::Restarted() const {
  Registry reg(options_);
  for (const auto& u : units_) {
    if (u->IsPlayer()) reg.add(*u);
  }
  reg.resolveOwners();
  return reg;
}

UnitID Registry::IDOf(std::string_view guid) const {
  // A unit met recently is found without hashing its GUID: the entry is taken only when the unit's
  // GUID is the text itself, which the index would give too.
  if (guid.size() >= 8) {
    const Recent& r = recent_[recentSlot(guid)];
    if (r.id < units_.size() && SameText(units_[r.id]->GUID, guid)) return r.id;
  }
  return IDOf(GUIDKey(guid));
}

UnitID Registry::repairedID(const GUIDKey& key) const {
  // GUIDs are registered as valid UTF-8 (as the saved state holds them); a text that is not is found
  // under its registered form.
  if (base::ValidUTF8(key.Text)) return kNoUnit;
  std::string fixed = base::ToValidUTF8(key.Text);
  return find(GUIDKey(fixed));
}

const Unit* Registry::Find(std::string_view guid) const {
  auto id = IDOf(guid);
  return id == kNoUnit ? nullptr : units_[id].get();
}

std::optional<Unit> Registry::Get(std::string_view guid) const {
  if (const Unit* u = Find(guid)) return *u;
  return std::nullopt;
}

std::string_view Registry::Name(std::string_view guid) const {
  if (guid == kZeroGUID) return kEnvironment;
  if (const Unit* u = Find(guid); u && !u->Name.empty()) return u->Name;
  return guid;
}

std::string_view Registry::Owner(std::string_view guid) const {
  constexpr int kMaxHops = 8;
  std::array<UnitID, kMaxHops> visited;
  int seen = 0;
  std::string_view cur = guid;
  UnitID id = IDOf(guid);
  for (int hop = 0; hop < kMaxHops; ++hop) {
    // An unregistered GUID ends the walk, so only registered ones need remembering.
    if (id == kNoUnit) break;
    if (std::find(visited.begin(), visited.begin() + seen, id) != visited.begin() + seen) break;
    visited[seen++] = id;
    const Unit& u = *units_[id];
    if (u.OwnerGUID.empty() || u.OwnerGUID == cur) break;
    cur = u.OwnerGUID;
    if (hop + 1 == kMaxHops) break;
    // The owner's id as found when the owner was set; an owner registered only later is looked up.
    id = owners_[id] != kNoUnit ? owners_[id] : IDOf(cur);
  }
  return cur;
}

std::vector<Unit> Registry::Players() const {
  std::vector<Unit> out;
  for (const auto& u : units_) {
    if (u->IsPlayer()) out.push_back(*u);
  }
  std::sort(out.begin(), out.end(), byGUID);
  return out;
}

std::vector<Unit> Registry::All() const {
  std::vector<Unit> out;
  out.reserve(units_.size());
  for (const auto& u : units_) out.push_back(*u);
  std::sort(out.begin(), out.end(), byGUID);
  return out;
}

units::State Registry::State() const { return units::State{All()}; }

void Registry::Checkpoint() {
  clearCheckpoint();
  checkpoint_ = true;
  marked_ = static_cast<UnitID>(units_.size());
  kept_.resize(units_.size(), 0);
}

void Registry::clearCheckpoint() {
  for (const auto& [id, unit] : before_) kept_[id] = 0;
  before_.clear();
  checkpoint_ = false;
  marked_ = 0;
}

void Registry::keepSlow(UnitID id) {
  kept_[id] = 1;
  before_.emplace_back(id, *units_[id]);
}

units::State Registry::CheckpointState() const {
  if (!checkpoint_) return State();
  units::State st;
  st.Units.reserve(marked_);
  for (UnitID id = 0; id < marked_; ++id) {
    if (!kept_[id]) st.Units.push_back(*units_[id]);
  }
  for (const auto& [id, unit] : before_) st.Units.push_back(unit);
  std::sort(st.Units.begin(), st.Units.end(), byGUID);
  return st;
}

UnitID Registry::insert(std::string_view guid, base::Time t) {
  auto parts = Parse(guid);
  Unit u;
  u.GUID = base::ValidUTF8(guid) ? std::string(guid) : base::ToValidUTF8(guid);
  u.Kind = parts.Kind;
  u.NPCID = parts.NPCID;
  u.FirstSeen = t;
  auto id = static_cast<UnitID>(units_.size());
  index_.Insert(HashGUID(u.GUID), id);
  units_.push_back(std::make_unique<Unit>(std::move(u)));
  owners_.push_back(kNoUnit);
  if (first_added_ == kNoUnit) first_added_ = id;
  return id;
}

void Registry::Resolve(EventKeys& keys) const {
  for (GUIDKey* key : {&keys.Source, &keys.Dest, &keys.Extra}) {
    if (!key->Text.empty()) key->ID = IDOf(*key);
  }
}

[[gnu::always_inline]] inline GUIDKey Registry::recentKey(std::string_view guid, std::span<const std::unique_ptr<Unit>> units) {
  // Only units found for valid GUIDs are remembered, so a hit needs no test of the text.
  if (guid.size() >= 8) {
    const Recent& r = recent_[recentSlot(guid)];
    if (r.id < units.size() && SameText(units[r.id]->GUID, guid)) return GUIDKey(guid, r.hash, r.id);
  }
  if (!ValidGUID(guid)) return GUIDKey();
  return newKey(guid);
}

GUIDKey Registry::newKey(std::string_view guid) {
  GUIDKey key(guid);
  key.ID = IDOf(key);
  if (key.ID != kNoUnit && guid.size() >= 8) recent_[recentSlot(guid)] = Recent{key.Hash, key.ID};
  return key;
}

EventKeys Registry::Keys(const event::Event& ev) {
  // The texts are read once, before any key is written (the keys could be taken to alias them).
  const std::string_view source = ev.Source.GUID;
  const std::string_view dest = ev.Dest.GUID;
  const std::string_view extra = ev.ExtraUnit.GUID;
  // Looking keys up adds no unit, so the units are read once too.
  const std::span<const std::unique_ptr<Unit>> units(units_);
  // Each key made once, in place.
  return EventKeys{recentKey(source, units), recentKey(dest, units), recentKey(extra, units)};
}

// a > b for times, spelled out: the three-way compare is not always inlined. The zero time is before
// every other.
[[gnu::always_inline]] inline bool after(const base::Time& a, const base::Time& b) {
  if (a.IsZero()) return false;
  return b.IsZero() || a.UnixNanos() > b.UnixNanos();
}

// Inlined into Observe: a unit with an id seen again with nothing new, or only at a later time, is the
// common case.
[[gnu::always_inline]] inline UnitID Registry::touch(const GUIDKey& key, std::string_view name, uint32_t flags,
                                                     base::Time t) {
  if (key.ID >= units_.size()) [[unlikely]] return touchSlow(key, name, flags, t);
  const UnitID id = key.ID;
  Unit& u = *units_[id];
  // A unit's name rarely changes: compare lengths before bytes.
  const bool rename = !name.empty() && !SameText(u.Name, name);
  const bool reflag = flags != 0 && flags != u.Flags;
  const bool earlier = u.FirstSeen.IsZero() || (!t.IsZero() && after(u.FirstSeen, t));
  if (rename || reflag || earlier) [[unlikely]] {
    update(id, true, name, flags, t, rename, reflag, after(t, u.LastSeen), earlier);
  } else if (after(t, u.LastSeen)) {
    keep(id);
    u.LastSeen = t;
  }
  return id;
}

UnitID Registry::touchSlow(const GUIDKey& key, std::string_view name, uint32_t flags, base::Time t) {
  // A key without an id may name a unit registered since it was resolved (an earlier unit of the
  // same event), so it is looked up again.
  UnitID id = IDOf(key);
  const bool known = id != kNoUnit;
  if (!known) id = insert(key.Text, t);
  const Unit& u = *units_[id];
  const bool rename = !name.empty() && !SameText(u.Name, name);
  const bool reflag = flags != 0 && flags != u.Flags;
  const bool later = after(t, u.LastSeen);
  const bool earlier = u.FirstSeen.IsZero() || (!t.IsZero() && after(u.FirstSeen, t));
  if (rename || reflag || later || earlier) update(id, known, name, flags, t, rename, reflag, later, earlier);
  return id;
}

void Registry::update(UnitID id, bool known, std::string_view name, uint32_t flags, base::Time t, bool rename,
                      bool reflag, bool later, bool earlier) {
  Unit& u = *units_[id];
  keep(id);
  if (rename) {
    assignText(&u.Name, name);
    if (known) generation_.Renew();  // a unit just added is news through Size alone
  }
  if (reflag) u.Flags = flags;
  if (later) u.LastSeen = t;
  if (earlier) u.FirstSeen = t;
}

void Registry::setOwner(UnitID id, std::string_view owner) {
  if (id < first_added_) generation_.Renew();
  keep(id);
  assignText(&units_[id]->OwnerGUID, owner);
  owners_[id] = IDOf(units_[id]->OwnerGUID);
}

bool Registry::ownable(const Unit& unit, std::string_view owner) const {
  if ((unit.Flags & kTypePetOrGuardian) != 0) return true;
  const Unit* o = Find(owner);
  return o != nullptr && SameSide(unit.Flags, o->Flags);
}

const Observed& Registry::Observe(const event::Event& ev) { return Observe(ev, KeysOf(ev)); }

const Observed& Registry::Observe(const event::Event& ev, const EventKeys& keys) {
  last_ = Observed{};
  // An owner link learned for a unit added just now is news through Size alone: no reader can have
  // walked through a unit that was not there.
  first_added_ = kNoUnit;
  // The keys of GUIDs that name no unit are empty.
  if (!keys.Source.Text.empty()) last_.Source = touch(keys.Source, ev.Source.Name, ev.Source.Flags, ev.Time);
  if (!keys.Dest.Text.empty()) last_.Dest = touch(keys.Dest, ev.Dest.Name, ev.Dest.Flags, ev.Time);
  if (!keys.Extra.Text.empty()) {
    last_.Extra = touch(keys.Extra, ev.ExtraUnit.Name, ev.ExtraUnit.Flags, ev.Time);
  }

  // The advanced block names the unit it describes and that unit's owner; most lines describe the
  // source, whose id is already at hand.
  const auto& adv = ev.Adv;
  if (adv.OK && !adv.InfoGUID.empty() && !adv.OwnerGUID.empty() && !namesNone(adv.OwnerGUID)) {
    UnitID id = SameText(adv.InfoGUID, ev.Source.GUID) && last_.Source != kNoUnit ? last_.Source : IDOf(adv.InfoGUID);
    if (id != kNoUnit && !SameText(units_[id]->OwnerGUID, adv.OwnerGUID) && ownable(*units_[id], adv.OwnerGUID)) {
      setOwner(id, adv.OwnerGUID);
    }
  }

  // A summoner that names no unit (the all-zero GUID) owns nothing.
  if (ev.Kind == event::Kind::kSummon && !ev.Dest.GUID.empty() && !namesNone(ev.Source.GUID)) {
    UnitID id = last_.Dest != kNoUnit ? last_.Dest : IDOf(keys.Dest);
    if (id != kNoUnit && units_[id]->OwnerGUID != ev.Source.GUID && ownable(*units_[id], ev.Source.GUID)) {
      setOwner(id, ev.Source.GUID);
    }
  }

  if (ev.Kind == event::Kind::kCombatantInfo && ev.Combatant) {
    const auto& c = *ev.Combatant;
    UnitID id = IDOf(c.GUID);
    if (id == kNoUnit) id = touch(GUIDKey(c.GUID), {}, 0, ev.Time);
    keep(id);
    Unit& u = *units_[id];
    u.SpecID = c.SpecID;
    u.ItemLevel = c.ItemLevel;
    if (auto it = options_.ClassBySpec.find(c.SpecID); it != options_.ClassBySpec.end()) {
      u.Class = it->second;
      u.ClassSource = "combatant_info";
    }
  }
  return last_;
}

std::optional<Unit> Get(const Registry* reg, std::string_view guid) {
  if (reg) return reg->Get(guid);
  return std::nullopt;
}

std::string_view Name(const Registry* reg, std::string_view guid) {
  if (reg) return reg->Name(guid);
  return guid == kZeroGUID ? kEnvironment : guid;
}

std::string_view Owner(const Registry* reg, std::string_view guid) {
  if (reg) return reg->Owner(guid);
  return guid;
}

}  // namespace logs::engine::units
