// The unit registry: every unit (player, creature, pet, vehicle, game object) one log session has seen,
// keyed by GUID, with the best knowledge gathered so far. Also the GUID parser, the unit-flag tests and
// the two fixed specialisation tables.
//
//   units::Registry reg(options);
//   for (const event::Event& ev : events) reg.Observe(ev);
//   std::string_view who = reg.Name(guid);          // "Environment", the unit's name, or the GUID
//   std::string_view root = reg.Owner(pet_guid);    // the pet's owner, at most 8 hops up
//
// Unit ids. Every registered unit has a small dense integer id (`UnitID`, from 0 in the order units
// were first registered), stable for the life of the registry object. Per-fight tables (the summary
// accumulator's) key units by these ids rather than by GUID text: `IDOf(guid)` finds one without
// allocating, `At(id)` reads the unit back, and `LastObserved()` holds the ids of the units of the
// event just observed, so a reader that runs after `Observe` needs no lookup of its own. A registry
// rebuilt by `Restore` or `Restarted` numbers its units afresh; ids are not saved.
//
// Hashing. Every lookup by GUID hashes its text; a caller that looks the same GUIDs up in several tables
// hashes them once (`KeysOf`, `GUIDKey`), may have `Resolve` find their ids once (`Keys` does both),
// and passes the keys to the overloads that take them.
//
// Checkpoints. `Checkpoint()` notes the registry as it stands, and `CheckpointState()` later gives its
// state as of that moment: a unit is copied only the first time it changes after the checkpoint, so a
// checkpoint per fight costs the units the fight touches rather than the whole registry.
//
// Lookups never allocate for a GUID seen before. Views handed out by `Name` and `Owner` point into the
// argument or into the registry; they stay valid until the registry is next changed.
//
// `Generation()` is a number that changes whenever a known unit is renamed or replaced, an owner link is
// learned, and on every copy, move or assignment; no two registries ever share one. Units are otherwise
// only added, which changes `Size()`. So a reader may keep what `Find`, `Name` and `Owner` answered for a
// registered unit while the generation stays put, and for an unregistered GUID (or an owner walk that
// ended at one) while the size does too.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "logs/engine/units/guid.h"

namespace logs::engine::event {
struct Event;
}

namespace logs::engine::units {

// The GUID that names no unit, and its display name.
inline constexpr std::string_view kZeroGUID = "0000000000000000";
inline constexpr std::string_view kEnvironment = "Environment";

// The kind of a GUID. `String` gives its name: "none", "player", "creature", "pet", "vehicle",
// "object", "unknown".
enum class Kind : uint8_t {
  kNone = 0,  // the empty text or a text of zeros only
  kPlayer,
  kCreature,
  kPet,
  kVehicle,
  kObject,
  kUnknown,
};

std::string_view String(Kind kind);
// The kind a name stands for; nullopt for a text that is no kind's name.
std::optional<Kind> KindByName(std::string_view name);

// What a GUID says of itself. `GUID` views the text given to `Parse`.
struct GUIDParts {
  std::string_view GUID;
  units::Kind Kind = units::Kind::kNone;
  int64_t NPCID = 0;  // 0 when the GUID carries none
};

// Kind and NPC id of a GUID: by its prefix (case-sensitive); for non-player kinds with at least 7
// dash-separated parts the NPC id is the sixth part (not a number: 0; too large: the int64 maximum).
GUIDParts Parse(std::string_view guid);

// The valid GUIDs name a unit: neither empty nor the all-zero GUID.
constexpr bool ValidGUID(std::string_view guid) { return !guid.empty() && guid != kZeroGUID; }

// Unit-flag bits the engine reads.
inline constexpr uint32_t kAffiliationMine = 0x1;
inline constexpr uint32_t kAffiliationParty = 0x2;
inline constexpr uint32_t kAffiliationRaid = 0x4;
inline constexpr uint32_t kAffiliationGroup = 0x7;
inline constexpr uint32_t kReactionFriendly = 0x10;
inline constexpr uint32_t kReactionNeutral = 0x20;
inline constexpr uint32_t kReactionHostile = 0x40;
inline constexpr uint32_t kReactionAny = 0x70;
inline constexpr uint32_t kControlPlayer = 0x100;
inline constexpr uint32_t kTypePet = 0x1000;
inline constexpr uint32_t kTypeGuardian = 0x2000;
inline constexpr uint32_t kTypePetOrGuardian = 0x3000;

constexpr bool InGroup(uint32_t flags) { return (flags & kAffiliationGroup) != 0; }
constexpr bool Friendly(uint32_t flags) { return (flags & kReactionFriendly) != 0; }
constexpr bool Neutral(uint32_t flags) { return (flags & kReactionNeutral) != 0; }
constexpr bool Hostile(uint32_t flags) { return (flags & kReactionHostile) != 0; }
// Some reaction, and not friendly: hostile and neutral units both count.
constexpr bool Enemy(uint32_t flags) { return (flags & kReactionAny) != 0 && !Friendly(flags); }
// Both words carry a friendly or hostile bit and agree on both.
constexpr bool SameSide(uint32_t a, uint32_t b) {
  constexpr uint32_t kSides = kReactionFriendly | kReactionHostile;
  return (a & kSides) != 0 && (b & kSides) != 0 && (a & kSides) == (b & kSides);
}

// Specialisation id to a name. The two tables below hold the game's 40 specialisations.
using SpecTable = std::map<int64_t, std::string>;
const SpecTable& ClassBySpecID();  // id -> class name ("Death Knight", ...)
const SpecTable& SpecNameByID();   // id -> specialisation name ("Blood", ...)

struct Options {
  // Specialisation id to class name; empty means no class is ever set. Reports pass ClassBySpecID().
  SpecTable ClassBySpec;
};

// One known unit; JSON keys in the comments ("-" marks keys left out when zero or empty).
struct Unit {
  std::string GUID;         // "guid"
  std::string Name;         // "name": the last non-empty name seen
  units::Kind Kind = units::Kind::kNone;  // "kind": from Parse at first registration
  int64_t NPCID = 0;        // "npc_id" -
  uint32_t Flags = 0;       // "flags": the last non-zero unit-flag word seen
  std::string OwnerGUID;    // "owner_guid" -
  std::string Class;        // "class" -
  std::string ClassSource;  // "class_source" -: "combatant_info" when set
  int64_t SpecID = 0;       // "spec_id" -
  std::string Spec;         // "spec" -: never filled by the registry
  int64_t ItemLevel = 0;    // "item_level" -
  base::Time FirstSeen;     // "first_seen"
  base::Time LastSeen;      // "last_seen"

  bool IsPlayer() const { return Kind == units::Kind::kPlayer; }
  bool operator==(const Unit&) const = default;
};

void WriteJSON(base::json::Writer& w, const Unit& unit);

// The saved form of a registry: {"units":[...]} sorted by GUID in ascending byte order.
struct State {
  std::vector<Unit> Units;
  bool operator==(const State&) const = default;
};

void WriteJSON(base::json::Writer& w, const State& state);
std::string ToJSON(const State& state);
// Reads the saved form; missing keys read as zero values, a value of the wrong type fails ("units: ...").
base::Result<State> StateFromValue(const nlohmann::ordered_json& json);
base::Result<State> StateFromJSON(std::string_view json);

using UnitID = uint32_t;
inline constexpr UnitID kNoUnit = std::numeric_limits<UnitID>::max();

// The keys of an event's source, destination and extra unit.
EventKeys KeysOf(const event::Event& ev);

// The ids of the units of the last observed event (kNoUnit where a unit was not valid).
struct Observed {
  UnitID Source = kNoUnit;
  UnitID Dest = kNoUnit;
  UnitID Extra = kNoUnit;
};

class Registry {
 public:
  Registry() = default;
  explicit Registry(Options options) : options_(std::move(options)) {}
  Registry(const Registry& other);
  Registry& operator=(const Registry& other);
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;

  // A registry holding a copy of every unit of the state (a later unit replaces an earlier one with
  // the same GUID).
  static Registry Restore(Options options, const State& state);

  // Learns from one decoded event: its units, owners from advanced logging and summons, and
  // combatant info. Allocates only for a unit seen for the first time.
  const Observed& Observe(const event::Event& ev);
  // The same with the event's keys already worked out (`KeysOf(ev)`), their ids either unset or set
  // by this registry's Resolve since it last changed.
  const Observed& Observe(const event::Event& ev, const EventKeys& keys);
  // Sets the ids of the keys' registered units (units not registered keep no id).
  void Resolve(EventKeys& keys) const;
  // KeysOf(ev) resolved against this registry, in one pass over the event's units. Not const: it
  // remembers the units it found, so a unit met again is found without hashing its GUID.
  EventKeys Keys(const event::Event& ev);
  const Observed& LastObserved() const { return last_; }

  // A new registry with the same options holding copies of the player units only.
  Registry Restarted() const;

  std::optional<Unit> Get(std::string_view guid) const;
  // The unit of a GUID without copying it, or null; valid until the registry is next changed.
  const Unit* Find(std::string_view guid) const;
  // "Environment" for the all-zero GUID, else the unit's non-empty name, else the GUID itself.
  std::string_view Name(std::string_view guid) const;
  // The root owner: owner links followed at most 8 times, stopping at the first GUID met twice.
  std::string_view Owner(std::string_view guid) const;

  // Dense ids (see the top of this file). A unit `Keys` met recently is found without hashing its GUID.
  UnitID IDOf(std::string_view guid) const;
  UnitID IDOf(const GUIDKey& key) const {
    UnitID id = find(key);
    return id != kNoUnit ? id : repairedID(key);
  }
  const Unit& At(UnitID id) const { return *units_[id]; }
  size_t Size() const { return units_.size(); }

  std::vector<Unit> Players() const;  // sorted by GUID
  std::vector<Unit> All() const;      // sorted by GUID
  units::State State() const;

  // See the top of this file. A new checkpoint replaces the last; a copied or restarted registry has
  // none, and without one CheckpointState() is State().
  void Checkpoint();
  units::State CheckpointState() const;

  const Options& options() const { return options_; }

  uint64_t Generation() const { return generation_.value(); }

 private:
  // A process-wide unique number, taken afresh on every change and by both sides of a copy or move.
  class Stamp {
   public:
    Stamp() : value_(next()) {}
    Stamp(const Stamp&) : value_(next()) {}
    Stamp(Stamp&& other) noexcept : value_(next()) { other.Renew(); }
    Stamp& operator=(const Stamp&) {
      Renew();
      return *this;
    }
    Stamp& operator=(Stamp&& other) noexcept {
      Renew();
      other.Renew();
      return *this;
    }
    void Renew() { value_ = next(); }
    uint64_t value() const { return value_; }

   private:
    static uint64_t next();
    uint64_t value_;
  };

  UnitID touch(const GUIDKey& key, std::string_view name, uint32_t flags, base::Time t);
  UnitID touchSlow(const GUIDKey& key, std::string_view name, uint32_t flags, base::Time t);
  void update(UnitID id, bool known, std::string_view name, uint32_t flags, base::Time t, bool rename, bool reflag,
              bool later, bool earlier);
  UnitID insert(std::string_view guid, base::Time t);
  bool ownable(const Unit& unit, std::string_view owner) const;
  void setOwner(UnitID id, std::string_view owner);
  // The text as given, without the UTF-8 repair of IDOf.
  UnitID find(const GUIDKey& key) const {
    return index_.Find(key, [this](uint32_t id) { return std::string_view(units_[id]->GUID); });
  }
  UnitID repairedID(const GUIDKey& key) const;
  UnitID add(Unit unit);
  void rebuildIndex();
  // A small table of units recently found by `Keys`, placed by a cheap mark of the GUID text, so `Keys` finds
  // a unit met again without hashing its GUID. An entry is trusted only when the unit's GUID equals
  // the text.
  struct Recent {
    uint64_t hash = 0;
    UnitID id = kNoUnit;
  };
  static constexpr int kRecentBits = 10;
  static constexpr size_t kRecent = size_t{1} << kRecentBits;
  static size_t recentSlot(std::string_view guid) {
    uint64_t tail;
    std::memcpy(&tail, guid.data() + guid.size() - 8, 8);
    return static_cast<size_t>(((tail ^ guid.size()) * 0x9e3779b97f4a7c15ULL) >> (64 - kRecentBits));
  }
  // The key of a GUID, the empty key for one that names no unit. `units` are the registry's units, which
  // the caller reads once for all the keys it makes.
  GUIDKey recentKey(std::string_view guid, std::span<const std::unique_ptr<Unit>> units);
  GUIDKey newKey(std::string_view guid);
  void resolveOwners();
  // Copies a unit about to change, the first time it changes after the checkpoint.
  [[gnu::always_inline]] void keep(UnitID id) {
    if (id < marked_ && !kept_[id]) [[unlikely]] keepSlow(id);
  }
  void keepSlow(UnitID id);
  void clearCheckpoint();

  Options options_;
  std::vector<std::unique_ptr<Unit>> units_;  // by id; a unit's address is stable for views handed out
  GUIDIndex index_;         // GUID to id; the texts are the units' GUIDs
  std::vector<UnitID> owners_;  // by id: the id of the unit's OwnerGUID when it was set, else kNoUnit
  Observed last_;
  // The checkpoint: units below marked_ existed at it; kept_ flags those copied into before_.
  UnitID marked_ = 0;
  bool checkpoint_ = false;
  std::vector<uint8_t> kept_;
  std::vector<std::pair<UnitID, Unit>> before_;
  UnitID first_added_ = kNoUnit;  // the first unit the observation under way added
  std::array<Recent, kRecent> recent_{};
  Stamp generation_;
};

inline Registry NewRegistry(Options options) { return Registry(std::move(options)); }
inline Registry RestoreRegistry(Options options, const State& state) {
  return Registry::Restore(std::move(options), state);
}

// The lookups for callers that may have no registry: as for an empty registry when `reg` is null.
std::optional<Unit> Get(const Registry* reg, std::string_view guid);
std::string_view Name(const Registry* reg, std::string_view guid);
std::string_view Owner(const Registry* reg, std::string_view guid);

}  // namespace logs::engine::units
