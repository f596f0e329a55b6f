// Death recaps: a rolling memory of recent hits and heals per unit, and one record per player death.
//
// A hunter's feigned death is logged as a death. Such a death (one that follows the unit's own
// feign-death cast within the fight segmenter's feign window) stays pending; a later sign of life of the
// same player (a melee swing, or a cast begun or completed) takes it back, as the fight's counter does, so
// it leaves no row. The memory it emptied is then given back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "logs/engine/summary/facet.h"

namespace logs::engine::summary::internal {

struct DamageRef {
  int64_t AtMS = 0;
  std::string SourceGUID;
  std::string SourceName;
  int64_t SpellID = 0;
  std::string SpellName;
  int64_t Amount = 0;
  int64_t Overkill = 0;
  int64_t Absorbed = 0;
  int64_t HPAfter = 0;
  int64_t MaxHP = 0;
};

struct HealRef {
  int64_t AtMS = 0;
  std::string SourceGUID;
  std::string SourceName;
  int64_t SpellID = 0;
  std::string SpellName;
  int64_t Amount = 0;
  int64_t Overheal = 0;
  int64_t Absorbed = 0;
  int64_t HPAfter = 0;
  int64_t MaxHP = 0;
};

struct AuraRef {
  int64_t SpellID = 0;
  std::string Name;
  std::string SourceGUID;
  std::string Type;
  int64_t AtMS = 0;
  int64_t Stacks = 0;
};

struct Death {
  std::string GUID;
  std::string Name;
  std::string Class;
  int64_t AtMS = 0;
  std::optional<DamageRef> KillingBlow;
  std::vector<DamageRef> Last;
  std::vector<HealRef> Heals;
  std::vector<AuraRef> AurasHeld;
  std::vector<AuraRef> AurasLost;
};

// The newest entries of a stream, oldest first, at most `limit` of them. Slots are reused once the
// limit is reached, so a steady stream allocates nothing (strings keep their capacity).
template <typename T>
class Recent {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The i-th oldest entry.
  T& operator[](size_t i) { return slots_[place(i)]; }
  const T& operator[](size_t i) const { return slots_[place(i)]; }
  // A slot for a new newest entry (its old contents must be overwritten); the oldest entry goes when
  // `limit` entries are already held.
  [[gnu::always_inline]] T& Push(size_t limit);
  void Clear() {
    count_ = 0;
    head_ = 0;
  }
  std::vector<T> Copy() const;

 private:
  // Push's way once every slot is taken and the ring may still grow.
  [[gnu::noinline]] T& grow();
  // Where the i-th oldest entry lies (i below the size): head_ and i are both below the ring's size,
  // so one subtraction wraps it.
  size_t place(size_t i) const {
    const size_t j = head_ + i;
    return j >= slots_.size() ? j - slots_.size() : j;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

class DeathFacet {
 public:
  DeathFacet();

  // Casts remembered for blame.
  void NoteCreatureCast(Context& ctx, const event::Event& ev) {
    if (ev.Kind == event::Kind::kCastStart || ev.Kind == event::Kind::kCastSuccess) noteCast(ctx, ev);
  }
  // The rolling memory and the death records.
  void Add(Context& ctx, const event::Event& ev) {
    using event::Kind;
    switch (ev.Kind) {
      case Kind::kDamageLanded:
      case Kind::kHeal:
      case Kind::kDamage:
      case Kind::kMissed:
        // Only players' hits and heals are remembered: with no death pending, one to another unit
        // leaves nothing.
        if (pending_.empty() && (ev.Dest.GUID.empty() || ctx.Kind(ctx.DestId(ev)) != units::Kind::kPlayer)) return;
        add(ctx, ev);
        return;
      case Kind::kDeath:
      case Kind::kCastSuccess:
        add(ctx, ev);
        return;
      default:
        if (!pending_.empty()) signOfLife(ctx, ev);
        return;
    }
  }

  // The "deaths" rows, sorted by time then GUID.
  std::vector<Death> Rows(const Context& ctx) const;
  // Compact JSON only (the summary document's layout).
  static void Write(base::json::Writer& w, const std::vector<Death>& rows);
  // About how many bytes Write takes for the rows, to size the document up front.
  static size_t TextSizeHint(const std::vector<Death>& rows) {
    size_t n = 0;
    for (const Death& d : rows) {
      n += 300 + 230 * (d.Last.size() + d.Heals.size() + 1) + 120 * (d.AurasHeld.size() + d.AurasLost.size());
    }
    return n;
  }

  // The hit as a recap shows it, with a source re-attributed where the log leaves it unclear.
  DamageRef Blame(const Context& ctx, std::string_view victim, DamageRef hit) const;

 private:
  // A hit or heal as the memory keeps it: the source by id, its GUID written in when a death copies it.
  template <typename Ref>
  struct Kept {
    Ref ref;  // SourceGUID left empty
    UnitId source = 0;
  };
  struct Memory {
    Recent<Kept<DamageRef>> hits;
    Recent<Kept<HealRef>> heals;
  };
  struct Record {
    Death row;
    bool withdrawn = false;
    int64_t line = 0;  // the death's line number: later lines may take a feigned death back
  };
  struct Pending {
    size_t record = 0;
    Memory saved;  // what the death emptied, given back when it is taken back
  };
  using NameSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  void noteCast(Context& ctx, const event::Event& ev);
  void add(Context& ctx, const event::Event& ev);
  void recordDeath(Context& ctx, const event::Event& ev, UnitId victim);
  void signOfLife(Context& ctx, const event::Event& ev);
  bool justFeigned(UnitId id, base::Time t) const;
  static void restore(Memory& into, Memory& saved, size_t hit_limit, size_t heal_limit);

  [[gnu::always_inline]] Memory& memory(UnitId id) {
    if (memory_.size() <= id) memory_.resize(size_t{id} + 1);
    return memory_[id];
  }

  std::vector<Memory> memory_;  // by UnitId
  std::vector<Record> deaths_;
  std::unordered_map<UnitId, NameSet> player_casts_;
  std::vector<const std::string*> last_cast_;  // by UnitId: the name of its last cast in player_casts_, or null
  std::unordered_map<std::string, UnitId, TextHash, std::equal_to<>> creature_casts_;

  std::vector<int64_t> feign_spells_;
  base::Duration feign_window_{};
  std::unordered_map<UnitId, base::Time> last_feign_;
  std::unordered_map<UnitId, Pending> pending_;
};

template <typename T>
inline T& Recent<T>::Push(size_t limit) {
  if (limit == 0) limit = 1;
  if (count_ < slots_.size()) return slots_[place(count_++)];
  if (slots_.size() < limit) return grow();
  T& oldest = slots_[head_];
  head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
  return oldest;
}

template <typename T>
T& Recent<T>::grow() {
  if (head_ != 0) {  // straighten the ring so the new slot comes after the newest entry
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
    head_ = 0;
  }
  ++count_;
  return slots_.emplace_back();
}

template <typename T>
std::vector<T> Recent<T>::Copy() const {
  std::vector<T> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
  return out;
}

}  // namespace logs::engine::summary::internal
