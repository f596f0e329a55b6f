// Cuts the stream of decoded events into fights. A boss encounter runs from its ENCOUNTER_START to its
// ENCOUNTER_END plus a short trailing window; any other stretch in which the group trades blows with
// enemies is a trash fight, which ends after `Gap` without hostile action and is dropped when shorter
// than `MinTrash`. Kept fights are numbered from 1 in closing order.
//
//   fight::Segmenter seg(fight::DefaultOptions());
//   for (const event::Event& ev : events) {
//     fight::Fed r = seg.Feed(ev);
//     if (r.Closed) ...;                    // a finished fight
//     if (r.Took) ...;                      // the open fight took this event
//   }
//   auto last = seg.Flush(stream_end);      // end of the stream
//
// Byte ranges: a fight's lines lie in [StartOffset, EndOffset) of the stream. A fight closed by a later
// line ends where that line starts (EndLine is that line's number); a fight closed by `Flush` ends where
// the line after its own last line starts, which the caller passes since only the lexer knows where a
// line ends (EndLine stays the number of its last line).
//
// Every fight owns a `Counter` (players, group, deaths, mob kills) and an encounter also a `BossWatch`
// (boss health from advanced-logging samples); their results are written into the `Fight` record
// whenever a copy is handed out and when the fight closes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "logs/engine/units/guid.h"

namespace logs::engine::event {
struct Event;
struct Unit;
}

namespace logs::engine::fight {

// Hashing for GUID-keyed tables that are looked up by std::string_view without making a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// A fight's kind; `String` gives "trash" or "encounter".
enum class Kind : uint8_t {
  kTrash = 0,
  kEncounter = 1,
};

std::string_view String(Kind kind);
std::optional<Kind> KindByName(std::string_view name);

// A unit that carried raid-target flags during a fight (its first sighting).
struct Marker {
  std::string GUID;  // "guid"
  std::string Name;  // "name": the unit's name on that event
  uint32_t Flag = 0; // "flag": the raid-flag word on that event
  base::Time Time;   // "time"
  bool operator==(const Marker&) const = default;
};

// One fight; JSON keys in the comments ("-" marks keys left out when zero or empty).
struct Fight {
  int64_t Index = 0;        // "index": number from 1 in closing order among kept fights
  fight::Kind Kind = fight::Kind::kTrash;  // "kind"
  int64_t EncounterID = 0;  // "encounter_id" -
  std::string Name;         // "name": the encounter's name, "Trash" for trash
  int64_t Difficulty = 0;   // "difficulty" -
  int64_t Size = 0;         // "size" -
  bool Kill = false;        // "kill"
  bool InProgress = false;  // "in_progress"
  int64_t ZoneID = 0;       // "zone_id" -: zone current when the fight opened
  std::string Zone;         // "zone" -
  base::Time Start;         // "start": time of the first event
  base::Time End;           // "end": latest event time among the fight's events
  int64_t StartLine = 0;    // "start_line"
  int64_t EndLine = 0;      // "end_line"
  int64_t StartOffset = 0;  // "start_offset": where the first line starts
  int64_t EndOffset = 0;    // "end_offset": just past the fight's bytes
  std::vector<std::string> Players;  // "players": sorted GUIDs, [] when none
  std::vector<std::string> Group;    // "group": sorted GUIDs, [] when none
  std::vector<Marker> Markers;       // "markers" -: sorted by GUID
  int64_t MobDeaths = 0;    // "mob_deaths"
  int64_t GroupKills = 0;   // "group_kills"
  int64_t Deaths = 0;       // "deaths"
  int64_t GroupDeaths = 0;  // "group_deaths"
  double BossHealthPct = 0; // "boss_health_pct" -: 0 on a kill and for trash, -1 when unknown

  // End - Start, or zero when End is before Start.
  base::Duration Duration() const;
  bool operator==(const Fight&) const = default;
};

void WriteJSON(base::json::Writer& w, const Fight& fight);
std::string ToJSON(const Fight& fight, int indent = 0);
base::Result<Fight> FightFromValue(const nlohmann::ordered_json& json);
base::Result<Fight> FightFromJSON(std::string_view json);

// The segmenter's settings. Values out of range take the defaults shown (Gap, CritterMaxHP and
// FeignDeathWindow when zero or negative; MinTrash and Trailing when negative, so 0 keeps every trash
// fight and closes an encounter at its end event).
struct Options {
  base::Duration Gap = std::chrono::seconds(5);
  base::Duration MinTrash = std::chrono::seconds(3);
  base::Duration Trailing = std::chrono::seconds(2);
  int64_t CritterMaxHP = 10;  // a neutral unit at most this big is a critter, not a mob
  std::vector<int64_t> FeignDeathSpells = {5384};
  base::Duration FeignDeathWindow = std::chrono::seconds(1);
};

Options DefaultOptions();
// The options with out-of-range values replaced by the defaults.
Options Normalized(Options options);

// Who took part in a fight and who died. Player deaths that turn out feigned (a feign-death cast
// shortly before, then a sign of life) are taken back.
class Counter {
 public:
  explicit Counter(const Options& options);
  // A counter continuing a fight restored from saved state: players, group and the four counts.
  static Counter Restore(const Options& options, const Fight& fight);

  void Observe(const event::Event& ev);
  // The same with the event's unit keys already worked out (`units::KeysOf(ev)`). Their registry ids,
  // when set, must all come from one registry for the life of the counter.
  void Observe(const event::Event& ev, const units::EventKeys& keys);
  // Players, Group, Deaths, GroupDeaths, MobDeaths, GroupKills into the fight.
  void Apply(Fight& fight) const;

 private:
  // What the counter knows of one unit of the fight; one table lookup per unit of an event finds it.
  struct Seen {
    bool player = false;          // in the fight's players
    bool group = false;           // seen as a group member
    bool died = false;            // a mob that died
    bool groupKilled = false;     // a mob the group killed
    bool lastHitByGroup = false;  // the last "damage" event on it came from the group
    bool groupHit = false;        // the group damaged or killed it
    bool hostile = false;         // a non-player seen with the hostile bit
    bool feigned = false;         // lastFeign holds a time
    bool pending = false;         // a player death that may have been feigned
    bool pendingGroup = false;    // ... and it counted as a group death
    // The unit's GUID is a player's. Set when the entry is made: every text that reaches an entry gives the
    // same answer (texts sharing a registry id differ only where they are not UTF-8, never in the prefix).
    bool playerGUID = false;
    int64_t maxHP = -1;           // last maximum health from advanced logging; -1 when never logged
    base::Time lastFeign;         // time of the unit's last feign-death cast
  };
  friend class Segmenter;
  void observe(const event::Event& ev, const units::EventKeys& keys);
  void observeDeath(const event::Event& ev, Seen* dest);
  void revive(const event::Event& ev, Seen* source);
  bool isMob(const Seen& unit, uint32_t flags) const;
  bool justFeigned(const Seen& unit, base::Time t) const;

  int64_t critterMaxHP_ = 10;
  std::vector<int64_t> feignSpells_;
  base::Duration feignWindow_{};
  // The slot of a key's unit: through the registry-id cache when the key has an id, else by text.
  [[gnu::always_inline]] uint32_t slotOf(const units::GUIDKey& key) {
    if (key.ID < byUnit_.size() && byUnit_[key.ID] != units::GUIDKey::kNoID) return byUnit_[key.ID];
    return slotSlow(key);
  }
  uint32_t slotSlow(const units::GUIDKey& key);

  units::GUIDMap<Seen> units_;
  std::vector<uint32_t> byUnit_;  // registry id of a key to its slot in units_, GUIDKey::kNoID when unknown
  int64_t pendingCount_ = 0;
  int64_t died_ = 0;
  int64_t groupKilled_ = 0;
  int64_t deaths_ = 0;
  int64_t groupDeaths_ = 0;
  int64_t baseMobDeaths_ = 0;
  int64_t baseGroupKills_ = 0;
};

inline Counter NewCounter(const Options& options) { return Counter(Normalized(options)); }

// Follows the health of an encounter's boss units from advanced-logging samples.
class BossWatch {
 public:
  BossWatch() = default;  // no name: observes nothing
  explicit BossWatch(std::string name) : name_(std::move(name)) {}

  void Observe(const event::Event& ev);
  void Observe(const event::Event& ev, const units::EventKeys& keys);
  // At least one sample was taken.
  bool Seen() const { return !units_.empty(); }
  // Boss health in percent: 0 for a kill; -1 when a player healed the boss side or nothing is known.
  double Pct(bool kill) const;

 private:
  struct BossUnit {
    int64_t hp = 0;
    int64_t maxHP = 0;
    bool named = false;
    std::string name;  // the name `named` was worked out for, so a repeated name is not matched again
  };
  bool matches(std::string_view unit_name);
  // The unit of a key: through the registry-id cache when the key has an id and the slot there holds
  // the key's own text, else by text.
  BossUnit& unit(const units::GUIDKey& key, bool* fresh);
  BossUnit* known(const units::GUIDKey& key);

  std::string name_;
  std::vector<std::string> words_;  // nameWords of name_, made at the first sample
  bool wordsReady_ = false;
  units::GUIDMap<BossUnit> units_;
  std::vector<uint32_t> byUnit_;  // registry id of a key to its slot in units_, GUIDKey::kNoID when unknown
  bool healed_ = false;
};

// What `Feed` tells of one event.
struct Fed {
  // Written out: the compiler's own default constructor clears all of Closed's storage, once a line.
  Fed() noexcept {}

  std::optional<Fight> Closed;  // the fight this event closed (finished, numbered)
  // The fight that took this event: the segmenter's open fight (its counts and markers are not yet
  // written in; use Open() for a full copy), valid until the next call. Null when no open fight took
  // it, and also when the event closed the fight that took it (see TookClosed).
  const Fight* Took = nullptr;
  bool TookClosed = false;  // the event was taken by the fight in Closed, which it then closed
  bool Started = false;     // the open fight started with this event
  bool Dropped = false;     // the event closed a trash fight too short to keep
};

// An encounter on which the log has been silent this long ends as a wipe at its last event: its end was
// never logged (a crash, a reload), and the play that follows hours later is not part of it. The same
// gap after which the log watcher treats a log as finished.
inline constexpr base::Duration kEncounterSilence = std::chrono::minutes(30);

// The saved form of a segmenter.
struct State {
  int64_t Next = 1;              // "next"
  std::optional<Fight> Open;     // "open" -
  std::string Zone;              // "zone" -
  int64_t ZoneID = 0;            // "zone_id" -
  base::Time LastFight;          // "last_fight": time of the last hostile event
  bool Ending = false;           // "ending" -
  base::Time EndAt;              // "end_at": end of the trailing window
  bool operator==(const State&) const = default;
};

void WriteJSON(base::json::Writer& w, const State& state);
std::string ToJSON(const State& state);
base::Result<State> StateFromValue(const nlohmann::ordered_json& json);
base::Result<State> StateFromJSON(std::string_view json);

class Segmenter {
 public:
  explicit Segmenter(Options options = {});
  // A segmenter continuing from saved state; a next number below 1 becomes 1.
  static Segmenter Restore(Options options, const State& state);

  Fed Feed(const event::Event& ev);
  // The same with the event's unit keys already worked out (`units::KeysOf(ev)`).
  Fed Feed(const event::Event& ev, const units::EventKeys& keys);

  // Closes the open fight and returns it (none when nothing is open or the trash fight was too
  // short). `end_offset` is where the line after the fight's last line starts: the offset of the line
  // that restarts the log, or the stream's end. The fight keeps its EndLine; its EndOffset becomes
  // `end_offset` when that lies past its last line's start.
  std::optional<Fight> Flush(int64_t end_offset);

  // An encounter is open and in its trailing window.
  bool Ending() const;
  // When Ending(), closes the open fight at that line number and byte offset; otherwise nothing.
  std::optional<Fight> CloseEnding(int64_t line, int64_t offset);

  // A copy of the open fight with its counts and markers written in and InProgress set.
  std::optional<Fight> Open() const;
  // The open fight's own record (counts not written in), or null; valid until the next call.
  const Fight* OpenRecord() const { return open_ ? &open_->fight : nullptr; }

  fight::State State() const;
  const Options& options() const { return options_; }

 private:
  struct OpenFight {
    Fight fight;
    Counter counter;
    BossWatch boss;
    units::GUIDMap<Marker> markers;
    // Registry id of a marked unit's key to its slot in markers, GUIDKey::kNoID when unknown.
    std::vector<uint32_t> markedByUnit;
  };
  void open(const event::Event& ev, fight::Kind kind);
  void feedSlow(const event::Event& ev, const units::EventKeys& keys, Fed& r);
  void mark(const event::Event& ev, const event::Unit& u, const units::GUIDKey& key);
  void assign(const event::Event& ev, const units::EventKeys& keys);
  void assignOut(const event::Event& ev, const units::EventKeys& keys);
  std::optional<Fight> close(int64_t line, int64_t offset, bool* dropped);
  Fight copyOpen() const;

  Options options_;
  int64_t next_ = 1;
  std::optional<OpenFight> open_;
  std::string zone_;
  int64_t zoneID_ = 0;
  base::Time lastHostile_;
  bool ending_ = false;
  base::Time endAt_;
};

inline Segmenter NewSegmenter(Options options) { return Segmenter(std::move(options)); }
inline Segmenter RestoreSegmenter(Options options, const State& state) {
  return Segmenter::Restore(std::move(options), state);
}

// One line per fight: the fights that cutting `events` gives, each as its compact JSON, in closing
// order, the last one flushed at `end_offset`. For diagnostics and checks over whole logs.
std::string ListFights(const std::vector<event::Event>& events, int64_t end_offset,
                       const Options& options = {});

}  // namespace logs::engine::fight
