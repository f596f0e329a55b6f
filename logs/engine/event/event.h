// One decoded combat-log line (`Event`), its 45 kinds, and the decoder that makes events from lines.
//
// How texts are held. Every text of an `Event` -- its own texts and those of its `Unit`, `Spell` and
// `Advanced` parts -- is a std::string_view into immutable bytes that the event owns and shares with
// its copies: the bytes of the line it was decoded from (a decoded event shares the line's own buffer,
// so decoding copies no text), or a buffer of its own made by `Seal()`. Copying an event is one
// reference-count increment; moving it moves the bytes; the views stay valid as long as any copy of
// the event lives (the bytes never move).
//   * A `Unit` or `Spell` copied out of its event does NOT keep the buffer alive: to keep a text beyond
//     the event's life, copy it into a std::string (registries keep their own strings).
//   * To build an event by hand (tests, synthetic events), point the views at any text and call
//     `Seal()`, which copies every text into the event's own buffer; string literals need no sealing.
//   * `Encounter`, `Zone` and `Combatant` are separate records, shared between copies and never changed
//     after decoding; they own their texts as std::string.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace logs::engine::lexer {
struct Line;
}
namespace logs::engine::layout {
struct Layout;
}

namespace logs::engine::event {

// The kind of an event. The number stays inside the engine; the name (`String`) reaches documents.
enum class Kind : uint8_t {
  kUnknown = 0,
  kParseError = 1,
  kHeader = 2,
  kDamage = 3,
  kDamageLanded = 4,
  kHeal = 5,
  kMissed = 6,
  kAbsorbed = 7,
  kHealAbsorbed = 8,
  kEnergize = 9,
  kAuraApplied = 10,
  kAuraRemoved = 11,
  kAuraRefresh = 12,
  kAuraBroken = 13,
  kAuraDose = 14,
  kCastStart = 15,
  kCastSuccess = 16,
  kCastFailed = 17,
  kInterrupt = 18,
  kDispel = 19,
  kSummon = 20,
  kCreate = 21,
  kResurrect = 22,
  kInstakill = 23,
  kExtraAttacks = 24,
  kDeath = 25,
  kPartyKill = 26,
  kEncounterStart = 27,
  kEncounterEnd = 28,
  kZoneChange = 29,
  kMapChange = 30,
  kCombatantInfo = 31,
  kEnchant = 32,
  kEmote = 33,
  kChallengeModeStart = 34,
  kChallengeModeEnd = 35,
  kDurability = 36,
  kDamageSplit = 37,
  kEmpowerStart = 38,
  kEmpowerEnd = 39,
  kArenaMatchStart = 40,
  kArenaMatchEnd = 41,
  kStaggerClear = 42,
  kStaggerPrevented = 43,
  kWorldMarker = 44,
};

inline constexpr int kKindCount = 45;

// The kind's fixed lower-case name ("unknown", "parse_error", "header", "damage", ...); any number
// without a name (45 to 255) gives "unknown".
std::string_view String(Kind kind);
// The kind of a name as `String` writes it; nullopt for any other text.
std::optional<Kind> KindByName(std::string_view name);

// A number that may be absent; when OK is off, V is 0.
struct OptInt {
  int64_t V = 0;
  bool OK = false;
  bool operator==(const OptInt&) const = default;
};

// A boolean that may be absent; "nil" and "0" are present and false.
struct OptBool {
  bool V = false;
  bool OK = false;
  bool operator==(const OptBool&) const = default;
};

// A unit as one line names it. Texts are views into the event's buffer (see the top of this file).
struct Unit {
  std::string_view GUID;  // as written, including the all-zero GUID "0000000000000000"
  std::string_view Name;  // "nil" is stored empty
  uint32_t Flags = 0;     // unit-flags word
  uint32_t Raid = 0;      // raid-flags word (raid-target marks)
  bool operator==(const Unit&) const = default;
};

struct Spell {
  int64_t ID = 0;
  std::string_view Name;  // "nil" is stored empty
  int64_t School = 0;
  bool operator==(const Spell&) const = default;
};

// The advanced-logging block. Absent values are 0; OK is set when the line carried a block of 17
// fields or more and it was read.
struct Advanced {
  bool OK = false;
  std::string_view InfoGUID;
  std::string_view OwnerGUID;
  int64_t CurrentHP = 0;
  int64_t MaxHP = 0;
  int64_t AttackPower = 0;
  int64_t SpellPower = 0;
  int64_t Armor = 0;
  int64_t Versatility = 0;
  int64_t Unknown8 = 0;
  int64_t Absorb = 0;
  int64_t PowerType = 0;
  int64_t CurrentPower = 0;
  int64_t MaxPower = 0;
  int64_t PowerCost = 0;
  double PositionX = 0;
  double PositionY = 0;
  int64_t UIMapID = 0;
  double Facing = 0;
  int64_t Level = 0;
  bool operator==(const Advanced&) const = default;
};

struct Encounter {
  int64_t ID = 0;
  std::string Name;
  int64_t Difficulty = 0;
  int64_t Size = 0;
  int64_t InstanceID = 0;
  bool Kill = false;
  bool operator==(const Encounter&) const = default;
};

struct Zone {
  int64_t ID = 0;
  std::string Name;
  int64_t Difficulty = 0;
  double MinX = 0;
  double MaxX = 0;
  double MinY = 0;
  double MaxY = 0;
  bool operator==(const Zone&) const = default;
};

// One equipped item of a combatant; the lists are empty when the line has none.
struct Item {
  int64_t ID = 0;
  int64_t ItemLevel = 0;
  std::vector<int64_t> Enchants;
  std::vector<int64_t> BonusIDs;
  std::vector<int64_t> Gems;
  bool operator==(const Item&) const = default;
};

// One aura listed by combatant info.
struct Aura {
  std::string SourceGUID;
  int64_t SpellID = 0;
  bool operator==(const Aura&) const = default;
};

// What one combatant-info line tells of a player.
struct Combatant {
  std::string GUID;
  int64_t Faction = 0;
  std::map<std::string, int64_t, std::less<>> Stats;  // stat name (the layout's StatIndex keys) -> value
  int64_t SpecID = 0;
  std::vector<int64_t> Talents;
  std::vector<int64_t> PvPTalents;
  std::string Borrowed;  // the borrowed-powers field as written; empty when the layout has none
  std::vector<Item> Gear;
  std::vector<Aura> Auras;
  int64_t ItemLevel = 0;  // mean item level of the items that have one, truncated; 0 when none
  bool operator==(const Combatant&) const = default;
};

// The immutable, shared byte buffer behind an event's texts. One allocation; copies share it.
class TextBuffer {
 public:
  TextBuffer() = default;
  // A buffer of `size` bytes, for the decoder to fill before anything views it.
  static TextBuffer Allocate(size_t size);
  TextBuffer(const TextBuffer& other) noexcept : block_(other.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  TextBuffer(TextBuffer&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  TextBuffer& operator=(const TextBuffer& other) noexcept {
    TextBuffer copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  TextBuffer& operator=(TextBuffer&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~TextBuffer() { release(); }

  char* data() { return block_ ? block_->bytes : nullptr; }
  const char* data() const { return block_ ? block_->bytes : nullptr; }
  size_t size() const { return block_ ? block_->size : 0; }
  // True when `text` lies inside this buffer.
  bool Holds(std::string_view text) const {
    return block_ && text.data() >= block_->bytes && text.data() + text.size() <= block_->bytes + block_->size;
  }

 private:
  struct Block {
    std::atomic<uint32_t> refs;
    size_t size;
    char bytes[];
  };
  void release();
  Block* block_ = nullptr;
};

// One decoded line. One fixed record serves every kind, and the kind decides which fields are filled;
// several hold other things for some kinds (`Amount` is the log version of a header and the marker of
// a world marker, `Total` a header's project id, `Critical` whether advanced logging is on, a death's
// flag or whether a world marker was placed, `ItemName` a header's build, `Spell` the environmental
// spell {-1, type name, school} of ENVIRONMENTAL_DAMAGE, `Source` only a GUID for combatant info and
// stagger events, `Absorbed` an aura's amount).
struct Event {
  base::Time Time;  // the line's timestamp, or the decoder's last time when it has none or it fails
  int64_t Offset = 0;  // stream offset of the line
  int64_t Line = 0;    // line number
  std::string_view Name;  // field 0 as written; empty for an empty line
  event::Kind Kind = event::Kind::kUnknown;
  Unit Source;
  Unit Dest;
  event::Spell Spell;
  Unit ExtraUnit;  // the shield's caster of "absorbed"; fields 12-15 of "heal_absorbed"
  event::Spell ExtraSpell;  // interrupted spell, dispelled/stolen aura, breaking spell, shield, ...
  Advanced Adv;
  OptInt Amount;
  OptInt BaseAmount;
  OptInt Overkill;
  OptInt School;
  OptInt Resisted;
  OptInt Blocked;
  OptInt Absorbed;  // for aura events: the aura's amount
  OptInt Overheal;
  OptInt Total;
  OptInt Stacks;
  OptInt PowerType;
  OptInt MaxPower;
  OptInt OverEnergize;
  OptInt ItemID;
  OptBool Critical;
  OptBool Glancing;
  OptBool Crushing;
  OptBool OffHand;
  std::string_view MissType;
  std::string_view AuraType;
  std::string_view FailedType;
  std::string_view EnvType;
  std::string_view ItemName;
  std::string_view Scope;      // "ST" or "AOE" when the line ends in that tag, else empty
  std::string_view Supporter;  // last field of a support event, else empty
  std::shared_ptr<const event::Encounter> Encounter;
  std::shared_ptr<const event::Zone> Zone;
  std::shared_ptr<const event::Combatant> Combatant;
  std::string_view Raw;    // the whole line for "unknown", "parse_error" and SPELL_ABSORBED_SUPPORT
  std::string_view Error;  // the message of a "parse_error" event

  // Damage less positive overkill for "damage", heal less overheal for "heal" (may be negative), else 0.
  int64_t Effective() const;

  // Copies every text into a new buffer of its own, so the event no longer depends on the memory its
  // views pointed at (nor on the line it was decoded from).
  void Seal();

  // The buffer that `Seal()` made (shared with copies); empty for an event whose texts view its line.
  const TextBuffer& Buffer() const { return buffer_; }

 private:
  friend class Decoder;
  TextBuffer buffer_;
  std::shared_ptr<const char[]> line_;  // the decoded line's bytes, which the texts view
};

// Turns lines into events under one layout and keeps the log's clock. Never fails: a line it cannot
// read becomes a "parse_error" event, a name it does not read an "unknown" one.
class Decoder {
 public:
  // A decoder whose last time is `base`, not yet seen, both counters 0.
  Decoder(const layout::Layout& layout, base::Time base);
  Decoder(const Decoder& other);
  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(const Decoder& other);
  Decoder& operator=(Decoder&& other) noexcept;
  ~Decoder();

  // One line to one event.
  Event Decode(const lexer::Line& line);

  // The layout in use. SetLayout replaces it and keeps the clock, the seen flag and the counters.
  const layout::Layout& Layout() const;
  void SetLayout(const layout::Layout& layout);

  base::Time Time() const;
  void SetTime(base::Time t);
  bool Seen() const;
  void SetSeen(bool seen);
  // Timestamps for which the layout reported a year roll-over.
  int64_t Rollovers() const;
  // Timestamps earlier than the last time, counted once a timestamp has been seen.
  int64_t ClockJumps() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Same as the constructor, under the name callers of the engine use.
Decoder NewDecoder(const layout::Layout& layout, base::Time base);

// A list of events kept as the lines they were decoded from, together with the decoder's clock before
// each line: an event is decoded again, the same as the first time, whenever it is read. The list
// takes a fraction of the memory of the events themselves (about the size of the lines), and a
// reader that looks at each event once pays one decoding for it.
//
// Reading: size(), operator[] / at() / front() / back() (each an Event made afresh), TimeAt() and
// LineAt() (without decoding), iteration in order, and a conversion to a std::vector of the events.
// Copies share the kept lines and are cheap; one object is read by one thread at a time.
class KeptEvents {
 public:
  KeptEvents();
  KeptEvents(const KeptEvents& other);
  KeptEvents(KeptEvents&& other) noexcept;
  KeptEvents& operator=(const KeptEvents& other);
  KeptEvents& operator=(KeptEvents&& other) noexcept;
  ~KeptEvents();

  // Keeps one line (not yet seen by this list) with what its decoding gave and the decoder's clock
  // and seen flag just before it. Every line of a list is read under `layout` (set by SetLayout).
  void Add(const lexer::Line& line, const Event& decoded, base::Time clock, bool seen);
  void SetLayout(const layout::Layout& layout);
  void Clear();

  size_t size() const;
  bool empty() const { return size() == 0; }
  // The i-th event; both throw std::out_of_range past the end (as do TimeAt and LineAt).
  Event operator[](size_t i) const;
  Event at(size_t i) const;
  Event front() const { return at(0); }
  Event back() const { return at(size() - 1); }
  // The time and line number of the i-th event, read without decoding it.
  base::Time TimeAt(size_t i) const;
  int64_t LineAt(size_t i) const;

  // Every event, in order.
  std::vector<Event> Decode() const;
  operator std::vector<Event>() const { return Decode(); }  // NOLINT: a list of events reads as one

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Event;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Event;
    Iterator() = default;
    Iterator(const KeptEvents* list, size_t i) : list_(list), i_(i) {}
    Event operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const KeptEvents* list_ = nullptr;
    size_t i_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

 private:
  struct Data;
  Data& own();
  std::shared_ptr<Data> data_;
  mutable std::unique_ptr<Decoder> replay_;  // made on the first read; not shared with copies
};

// A tally of decoded events by kind and by unknown name, for diagnostics and integration checks.
// `JSON` writes the counts under the session health's keys ("lines", "parse_errors",
// "unknown_events", "clock_jumps", "year_rollovers", "header_restarts") plus "kinds" (name -> count, in
// kind order, kinds never seen left out).
struct Tally {
  std::array<int64_t, kKindCount> Kinds{};
  int64_t Lines = 0;
  int64_t ParseErrors = 0;
  std::map<std::string, int64_t, std::less<>> UnknownEvents;
  int64_t Headers = 0;
  int64_t ClockJumps = 0;     // copied from the decoder by the caller
  int64_t YearRollovers = 0;  // copied from the decoder by the caller

  void Add(const Event& event);
  int64_t Count(Kind kind) const {
    auto n = static_cast<uint8_t>(kind);
    return n < kKindCount ? Kinds[n] : 0;
  }
  int64_t HeaderRestarts() const { return Headers > 0 ? Headers - 1 : 0; }
  std::string JSON(int indent = 0) const;
};

}  // namespace logs::engine::event
