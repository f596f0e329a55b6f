// Threat per unit and per (unit, enemy) through the options' ThreatModel; taunts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "logs/engine/summary/facet.h"

namespace logs::engine::summary::internal {

struct ThreatRow {
  std::string GUID;
  std::string Name;
  double Threat = 0;
  std::string ModelVersion;
  bool Complete = false;
};

struct ThreatPair {
  std::string GUID;
  std::string Name;
  std::string TargetGUID;
  std::string TargetName;
  double Threat = 0;
  std::vector<int64_t> Series;
};

struct Taunt {
  int64_t AtMS = 0;
  std::string SourceGUID;
  std::string SourceName;
  std::string TargetGUID;
  std::string TargetName;
  int64_t SpellID = 0;
  std::string SpellName;
  bool PrePull = false;  // seen only through its aura
};

// A float series as whole numbers whose every prefix adds up to the rounded running sum (halves away
// from zero), so the entries add up to the rounded total. Saturates at the int64 range.
std::vector<int64_t> reconcileSeries(const std::vector<double>& series);

class ThreatFacet {
 public:
  ThreatFacet() = default;
  ThreatFacet(const ThreatFacet&) = delete;  // engaged_at_ points into engaged_
  ThreatFacet& operator=(const ThreatFacet&) = delete;

  // Called by DamageFacet for every "damage" event it counts as damage done; owner is the source's root
  // owner, effective the event's Effective().
  void Damage(Context& ctx, const event::Event& ev, UnitId owner, int64_t effective);
  // Called by DamageFacet for every "heal"; owner is the healer's root owner, effective the event's
  // Effective(). The threat is shared among the enemies engaged within EngagedWindow.
  void Healing(Context& ctx, const event::Event& ev, UnitId owner, int64_t effective);
  // A taunt from its cast, or from its aura when no cast of the pair came within 100 ms before it.
  void NoteTaunt(Context& ctx, const event::Event& ev) {
    if (ev.Kind != event::Kind::kCastSuccess && ev.Kind != event::Kind::kAuraApplied) return;
    // Most spells lie outside the taunts' range.
    if (ev.Spell.ID < kTauntSpells.front() || ev.Spell.ID > kTauntSpells.back()) return;
    noteTaunt(ctx, ev);
  }

  // The taunt spells, sorted.
  static constexpr std::array<int64_t, 9> kTauntSpells = {355,   694,    6795,   17735, 56222,
                                                          62124, 115546, 116189, 185245};

  // Sorted by threat descending, then GUID.
  std::vector<ThreatRow> ThreatRows(const Context& ctx) const;
  // Sorted by threat descending, then the unit's GUID joined with the target's GUID as one text.
  std::vector<ThreatPair> ThreatPairs(const Context& ctx) const;
  const std::vector<Taunt>& TauntRows() const { return taunts_; }

  // "threat", "threat_by_target" and "taunts" as JSON arrays.
  void WriteThreat(const Context& ctx, base::json::Writer& w) const;
  // WritePairs writes compact JSON only (the summary document's layout).
  void WritePairs(const Context& ctx, base::json::Writer& w) const;
  // About how many bytes WritePairs takes, to size the document up front.
  size_t TextSizeHint() const {
    size_t n = 0;
    for (const Pair& p : pairs_) n += 150 + 4 * p.series.size();
    return n;
  }
  void WriteTaunts(const Context& ctx, base::json::Writer& w) const;

 private:
  struct PairKey {
    UnitId unit;
    UnitId target;
    bool operator==(const PairKey&) const = default;
  };
  struct PairKeyHash {
    size_t operator()(const PairKey& k) const noexcept;
  };
  struct Pair {
    UnitId unit = 0;
    UnitId target = 0;
    double total = 0;
    Series<double> series;
  };

  // The model's threat of a damage event or a heal. The zero-modifier BaseThreat, which reports use, is
  // worked out here from the effective amount, as it would work it out itself.
  double damageThreat(const Context& ctx, const event::Event& ev, int64_t effective) {
    if (model_ == Model::kUnknown) settleModel(ctx);
    if (model_ == Model::kPlain) return static_cast<double>(effective);
    return ctx.opt().Threat ? ctx.opt().Threat->Damage(ev) : 0;
  }
  double healingThreat(const Context& ctx, const event::Event& ev, int64_t effective) {
    if (model_ == Model::kUnknown) settleModel(ctx);
    if (model_ == Model::kPlain) return static_cast<double>(effective) * plain_coefficient_;
    return ctx.opt().Threat ? ctx.opt().Threat->Healing(ev) : 0;
  }
  void settleModel(const Context& ctx);
  void noteTaunt(Context& ctx, const event::Event& ev);
  void creditThreat(Context& ctx, UnitId unit, UnitId target, int64_t bucket, double amount) {
    if (amount == 0 || !ctx.HasText(target)) return;
    // A unit mostly goes on with the enemy it credited last.
    if (unit < last_pair_.size() && last_pair_[unit].target == target) {
      Pair& p = pairs_[last_pair_[unit].index];
      p.total += amount;
      p.series.Add(bucket, amount, ctx.SeriesLimit());
      return;
    }
    creditNewPair(ctx, unit, target, bucket, amount);
  }
  void creditNewPair(Context& ctx, UnitId unit, UnitId target, int64_t bucket, double amount);
  // The index of the pair in pairs_, made when new.
  uint32_t pairIndex(UnitId unit, UnitId target);
  // Notes the event's source (which 0) or destination (1) as engaged when it is an enemy.
  void engage(Context& ctx, const event::Event& ev, size_t which) {
    const event::Unit& u = which == 0 ? ev.Source : ev.Dest;
    if (!u.GUID.empty() && units::Enemy(u.Flags)) engageEnemy(ctx, ev, which);
  }
  void engageEnemy(Context& ctx, const event::Event& ev, size_t which);
  void spreadThreat(Context& ctx, UnitId owner, base::Time t, double amount);
  void addThreat(UnitId owner, double amount) {
    if (threat_.size() <= owner) {
      threat_.resize(size_t{owner} + 1, 0.0);
      has_threat_.resize(size_t{owner} + 1, 0);
    }
    if (has_threat_[owner] == 0) {
      has_threat_[owner] = 1;
      ++threat_rows_;
    }
    threat_[owner] += amount;
  }

  enum class Model : uint8_t { kUnknown, kPlain, kOther };
  Model model_ = Model::kUnknown;  // kPlain: a BaseThreat without modifiers
  double plain_coefficient_ = 0;   // its healing coefficient, the default filled in
  std::vector<double> threat_;     // by root owner
  std::vector<uint8_t> has_threat_;  // by root owner: whether it has a row
  size_t threat_rows_ = 0;
  std::vector<Pair> pairs_;
  FlatIndex pair_index_;  // (unit, target) -> index in pairs_
  // By unit: its pair credited last (a unit mostly goes on with the same enemy).
  struct LastPair {
    UnitId target = UINT32_MAX;  // UINT32_MAX: none yet
    uint32_t index = 0;
  };
  std::vector<LastPair> last_pair_;
  // The enemies engaged and when they were last. The table's own order is the order healing threat is
  // shared out in, which is the order new pairs are made in: their sort keeps it among ties.
  std::unordered_map<UnitId, base::Time> engaged_;
  std::vector<base::Time*> engaged_at_;  // by UnitId: its entry in engaged_ (nodes never move), or null
  std::unordered_map<PairKey, int64_t, PairKeyHash> taunt_casts_;  // ms of the pair's last taunt cast
  std::vector<Taunt> taunts_;
  // The enemies engaged within the window at sharing_at_, in engaged_'s order. Heals come in runs, so
  // the list is kept: it holds at sharing_at_ while no enemy outside it is engaged and none in it is
  // engaged earlier than before, and at a later time too while its oldest engagement is still within
  // the window (an enemy out at sharing_at_ stays out later; one in it engaged again later only stays
  // in longer).
  bool sharingHolds(base::Time t) const {
    if (!sharing_valid_) return false;
    if (SameTime(t, sharing_at_)) return true;
    return Earlier(sharing_at_, t) && (sharing_.empty() || Elapsed(t, sharing_oldest_) <= sharing_window_);
  }
  std::vector<UnitId> sharing_;
  std::vector<uint8_t> sharing_member_;  // by UnitId: whether it is in sharing_
  base::Time sharing_at_;
  base::Time sharing_oldest_;  // the earliest engagement in sharing_ when it was worked out
  base::Duration sharing_window_{};
  bool sharing_valid_ = false;
  std::vector<UnitId> next_sharing_;  // scratch for working sharing_ out again
  uint64_t sharing_version_ = 1;      // changes whenever sharing_ does
  // By healer: its pair with each enemy of sharing_ (UINT32_MAX: none, the enemy has no GUID text), as
  // of a version of sharing_ (0: none yet). Heals mostly come while the same enemies are engaged.
  struct Shares {
    uint64_t version = 0;
    std::vector<uint32_t> pairs;
  };
  std::vector<Shares> shares_;
};

}  // namespace logs::engine::summary::internal
