/*
 * Turns damage and healing into threat totals per unit and threat series per unit and enemy, and
 * taunts into a list, then writes all three as JSON. Damage adds to its owner's total, credits the
 * pair with the enemy struck and marks hostile units as engaged; Healing then splits its threat
 * over those engagements, so results depend on the order events arrive in. Pairs live in pairs_,
 * which only grows: last_pair_ and shares_ keep indices into it, so removing or reordering entries
 * would credit the wrong pairs. The writers leave this state alone and can run in the middle of a
 * fight.
 */
#include "logs/engine/summary/threat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "logs/engine/event/event.h"

namespace logs::engine::summary::internal {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Exact test behind NoteTaunt's range check: 700 lies between the first and last taunt and passes
// there, but fails here. The binary search needs kTauntSpells sorted.
bool isTaunt(int64_t spell_id) {
  return std::binary_search(ThreatFacet::kTauntSpells.begin(), ThreatFacet::kTauntSpells.end(), spell_id);
}

// A rounded running sum as int64, clamped to the range (NaN counts as 0).
int64_t roundedSum(double s) {
  // NaN fails every comparison below and would reach the cast to int64, which is undefined for it.
  if (std::isnan(s)) return 0;
  // Below 2^52 in size the truncation and what it leaves are exact, so halves go away from zero as
  // std::round sends them.
  constexpr double kExact = 4503599627370496.0;
  if (s > -kExact && s < kExact) {
    const auto t = static_cast<int64_t>(s);
    // For -2.5, t is -2 and rest is -0.5, so the result is -3.
    const double rest = s - static_cast<double>(t);
    return rest >= 0.5 ? t + 1 : rest <= -0.5 ? t - 1 : t;
  }
  // Doubles of this size are whole already, so what is left is the range. kMax has no exact
  // double, so the upper test takes in 2^63 itself, while -2^63 is a valid int64 and passes the
  // lower one.
  const double r = std::round(s);
  if (r >= 9223372036854775808.0) return kMax;
  if (r < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(r);
}

// a - b held at the int64 range. Overflow with a negative b can only be upwards, so kMax - kMin
// gives kMax.
int64_t satSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

// Threat descending. A NaN, which only a broken model could produce, sorts as the lowest so that the
// order stays strict.
bool moreThreat(double a, double b) {
  constexpr double kLowest = -std::numeric_limits<double>::infinity();
  return (std::isnan(a) ? kLowest : a) > (std::isnan(b) ? kLowest : b);
}
// Built on moreThreat so that two NaNs count as equal and go on to the GUID tie-break; == would
// call them different.
bool sameThreat(double a, double b) { return !moreThreat(a, b) && !moreThreat(b, a); }

// "Player-1" + "Creature-9" against "Player-1C" + "Creature-1": the first 8 bytes match, then the
// "C" that starts a2 matches the "C" left in b1, then "r" meets the "C" that starts b2. The first
// text is therefore the greater.
bool joinedLess(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) {
  // Compares a1+a2 with b1+b2 bytewise, a run common to both pieces at a time, without building the
  // joined texts.
  std::string_view a = a1, b = b1;
  bool a_second = false, b_second = false;
  for (;;) {
    // The flag lets each side move to its second piece once. Both moves come before the end tests
    // below, so an empty view there means the whole joined text is used up.
    if (a.empty() && !a_second) {
      a = a2;
      a_second = true;
      continue;
    }
    if (b.empty() && !b_second) {
      b = b2;
      b_second = true;
      continue;
    }
    // Equal texts end here with false, as a strict order for std::sort needs.
    if (a.empty()) return !b.empty();
    if (b.empty()) return false;
    const size_t n = std::min(a.size(), b.size());
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0;
    a.remove_prefix(n);
    b.remove_prefix(n);
  }
}

}  // namespace

namespace {

// Each entry is the step between two rounded running sums: 0.4, 0.4, 0.4 run to 0.4, 0.8, 1.2,
// round to 0, 1, 1 and give 0, 1, 0. Rounding each value alone would lose the total. out is
// cleared but keeps its capacity, so a caller can reuse it.
void reconcileInto(const std::vector<double>& series, std::vector<int64_t>& out) {
  out.clear();
  out.reserve(series.size());
  double sum = 0;
  int64_t before = 0;
  for (double x : series) {
    sum += x;
    const int64_t now = roundedSum(sum);
    out.push_back(satSub(now, before));
    before = now;
  }
}

}  // namespace

std::vector<int64_t> reconcileSeries(const std::vector<double>& series) {
  std::vector<int64_t> out;
  reconcileInto(series, out);
  return out;
}

// Puts the unit in the upper half and the target in the lower, so (1, 2) and (2, 1) hash from
// different numbers.
size_t ThreatFacet::PairKeyHash::operator()(const PairKey& k) const noexcept {
  return std::hash<uint64_t>{}((static_cast<uint64_t>(k.unit) << 32) | k.target);
}

uint32_t ThreatFacet::pairIndex(UnitId unit, UnitId target) {
  // The size before the append is the index the new pair will get, so the pair has to be appended
  // right after a key is made.
  const auto [index, made] = pair_index_.TryEmplace(FlatIndex::Key{unit, target}, static_cast<uint32_t>(pairs_.size()));
  if (made) {
    Pair& p = pairs_.emplace_back();
    p.unit = unit;
    p.target = target;
  }
  return index;
}

// The slow path of creditThreat, for a unit whose last credited enemy was another one or that has
// none yet.
void ThreatFacet::creditNewPair(Context& ctx, UnitId unit, UnitId target, int64_t bucket, double amount) {
  if (last_pair_.size() <= unit) last_pair_.resize(size_t{unit} + 1);
  LastPair& last = last_pair_[unit];
  if (last.target != target) last = LastPair{target, pairIndex(unit, target)};
  // Taken only after pairIndex, which may grow pairs_ and move its elements.
  Pair& p = pairs_[last.index];
  p.total += amount;
  p.series.Add(bucket, amount, ctx.SeriesLimit());
}

// Keeps the time of the engagement that came in last, even when its clock reads earlier. engage
// has already checked that the unit has a GUID and is an enemy.
void ThreatFacet::engageEnemy(Context& ctx, const event::Event& ev, size_t which) {
  const UnitId id = which == 0 ? ctx.SourceId(ev) : ctx.DestId(ev);
  const base::Time t = ev.Time;
  if (id < engaged_at_.size() && engaged_at_[id] != nullptr) {
    base::Time& at = *engaged_at_[id];
    // Engaged again at the same time, or one of them engaged again later: the enemies sharing healing
    // threat stay the same.
    if (SameTime(at, t)) return;
    // at refers to the stored time, so the comparison has to come before the overwrite.
    const bool later = Earlier(at, t);
    at = t;
    // sharing_oldest_ may now be earlier than the real oldest engagement, which at worst makes the
    // list be worked out again sooner than needed.
    if (later && id < sharing_member_.size() && sharing_member_[id] != 0) return;
  } else {
    const auto [it, made] = engaged_.insert_or_assign(id, t);
    if (engaged_at_.size() <= id) engaged_at_.resize(size_t{id} + 1, nullptr);
    engaged_at_[id] = &it->second;
  }
  // A new enemy, one from outside the list or one moved to an earlier time can change who shares,
  // so the next heal has to look again.
  sharing_valid_ = false;
}

void ThreatFacet::spreadThreat(Context& ctx, UnitId owner, base::Time t, double amount) {
  if (amount == 0) return;
  if (!sharingHolds(t)) {
    const base::Duration window = ctx.opt().EngagedWindow;
    next_sharing_.clear();
    for (const auto& [enemy, at] : engaged_) {
      // An engagement later than the heal has a negative elapsed time and stays in.
      if (Elapsed(t, at) > window) continue;
      // The empty test drops the previous list's oldest time, so it must run before the push.
      if (next_sharing_.empty() || Earlier(at, sharing_oldest_)) sharing_oldest_ = at;
      next_sharing_.push_back(enemy);
    }
    // The version moves only when the list differs, in members or order, so healers keep their
    // cached pair indices across a recount with the same outcome.
    if (next_sharing_ != sharing_) {
      for (UnitId enemy : sharing_) sharing_member_[enemy] = 0;
      sharing_.swap(next_sharing_);
      for (UnitId enemy : sharing_) {
        if (sharing_member_.size() <= enemy) sharing_member_.resize(size_t{enemy} + 1, 0);
        sharing_member_[enemy] = 1;
      }
      ++sharing_version_;
    }
    sharing_at_ = t;
    sharing_window_ = window;
    sharing_valid_ = true;
  }
  if (sharing_.empty()) return;
  // Enemies without a GUID text count in the divisor too, but their part goes to no pair.
  const double share = amount / static_cast<double>(sharing_.size());
  if (share == 0) return;  // credits nothing, makes no pair
  // The healer's pairs with these enemies, made in their order when they are not known yet.
  if (shares_.size() <= owner) shares_.resize(size_t{owner} + 1);
  Shares& mine = shares_[owner];
  // Versions start at 1 and a new Shares at 0, so a healer's first heal builds its list.
  if (mine.version != sharing_version_) {
    mine.pairs.clear();
    for (UnitId enemy : sharing_) mine.pairs.push_back(ctx.HasText(enemy) ? pairIndex(owner, enemy) : UINT32_MAX);
    mine.version = sharing_version_;
  }
  const int64_t bucket = ctx.Bucket(t);
  const int64_t limit = ctx.SeriesLimit();
  for (const uint32_t index : mine.pairs) {
    if (index == UINT32_MAX) continue;
    Pair& p = pairs_[index];
    p.total += share;
    p.series.Add(bucket, share, limit);
  }
}

// Runs on the first damage or heal, as both outcomes leave kUnknown behind. A missing model also
// ends as kOther, where the threat is 0. Modifiers rule out kPlain because that path never looks
// at the spell.
void ThreatFacet::settleModel(const Context& ctx) {
  const auto* base = dynamic_cast<const BaseThreat*>(ctx.opt().Threat.get());
  if (base == nullptr || !base->Modifiers.empty()) {
    model_ = Model::kOther;
    return;
  }
  model_ = Model::kPlain;
  // As BaseThreat::Healing has it; its multiplier of 1 changes no product.
  plain_coefficient_ = base->HealingCoefficient == 0 ? 0.5 : base->HealingCoefficient;
}

// The total is credited even when it is 0 or the target is no enemy, so such a source still gets a
// row. An enemy that hits a player is engaged by its own event.
void ThreatFacet::Damage(Context& ctx, const event::Event& ev, UnitId owner, int64_t effective) {
  const double amount = damageThreat(ctx, ev, effective);
  addThreat(owner, amount);
  if (units::Enemy(ev.Dest.Flags))
    creditThreat(ctx, owner, ctx.DestId(ev), ctx.Bucket(ev.Time), amount);
  engage(ctx, ev, 0);
  engage(ctx, ev, 1);
}

// The owner's total takes the whole amount even if no enemy is engaged to share it.
void ThreatFacet::Healing(Context& ctx, const event::Event& ev, UnitId owner, int64_t effective) {
  const double amount = healingThreat(ctx, ev, effective);
  addThreat(owner, amount);
  spreadThreat(ctx, owner, ev.Time, amount);
}

void ThreatFacet::noteTaunt(Context& ctx, const event::Event& ev) {
  if (!isTaunt(ev.Spell.ID) || !ValidGUID(ev.Dest.GUID)) return;
  const int64_t m = ctx.Ms(ev.Time);
  const PairKey key{ctx.SourceId(ev), ctx.DestId(ev)};
  bool pre_pull = false;
  if (ev.Kind == event::Kind::kCastSuccess) {
    // Every cast makes a row and replaces the pair's last cast time, which later auras are
    // measured against.
    taunt_casts_.insert_or_assign(key, m);
  } else {
    auto it = taunt_casts_.find(key);
    // A cast at 5000 covers an aura at 5100, but not one at 5101.
    if (it != taunt_casts_.end() && m - it->second <= 100) return;  // the cast was already recorded
    pre_pull = true;
  }
  Taunt& t = taunts_.emplace_back();
  t.AtMS = m;
  t.SourceGUID.assign(ev.Source.GUID);
  t.SourceName.assign(ctx.Name(ev.Source.GUID));
  t.TargetGUID.assign(ev.Dest.GUID);
  t.TargetName.assign(ctx.Name(ev.Dest.GUID));
  t.SpellID = ev.Spell.ID;
  t.SpellName.assign(ev.Spell.Name);
  t.PrePull = pre_pull;
}

std::vector<ThreatRow> ThreatFacet::ThreatRows(const Context& ctx) const {
  const ThreatModel* model = ctx.opt().Threat.get();
  const std::string version = model ? model->Version() : std::string();
  const bool complete = model && model->Complete();
  std::vector<ThreatRow> rows;
  rows.reserve(threat_rows_);
  for (UnitId unit = 0; unit < threat_.size(); ++unit) {
    // Ids without threat leave gaps in threat_; the flag tells them from units whose total is 0.
    if (has_threat_[unit] == 0) continue;
    ThreatRow& row = rows.emplace_back();
    row.GUID = ctx.GUID(unit);
    row.Name.assign(ctx.Name(row.GUID));
    row.Threat = threat_[unit];
    row.ModelVersion = version;
    row.Complete = complete;
  }
  std::sort(rows.begin(), rows.end(), [](const ThreatRow& a, const ThreatRow& b) {
    if (!sameThreat(a.Threat, b.Threat)) return moreThreat(a.Threat, b.Threat);
    return a.GUID < b.GUID;
  });
  return rows;
}

std::vector<ThreatPair> ThreatFacet::ThreatPairs(const Context& ctx) const {
  std::vector<ThreatPair> rows;
  rows.reserve(pairs_.size());
  for (const Pair& p : pairs_) {
    ThreatPair& row = rows.emplace_back();
    row.GUID = ctx.GUID(p.unit);
    row.Name.assign(ctx.Name(row.GUID));
    row.TargetGUID = ctx.GUID(p.target);
    row.TargetName.assign(ctx.Name(row.TargetGUID));
    row.Threat = p.total;
    // Credits past the series limit count in the total but not here.
    row.Series = reconcileSeries(p.series.values());
  }
  std::sort(rows.begin(), rows.end(), [](const ThreatPair& a, const ThreatPair& b) {
    if (!sameThreat(a.Threat, b.Threat)) return moreThreat(a.Threat, b.Threat);
    return joinedLess(a.GUID, a.TargetGUID, b.GUID, b.TargetGUID);
  });
  return rows;
}

void ThreatFacet::WriteThreat(const Context& ctx, base::json::Writer& w) const {
  w.BeginArray();
  for (const ThreatRow& r : ThreatRows(ctx)) {
    w.BeginObject();
    w.Key("guid").String(r.GUID);
    w.Key("name").String(r.Name);
    w.Key("threat").Double(r.Threat);
    w.Key("model_version").String(r.ModelVersion);
    w.Key("complete").Bool(r.Complete);
    w.EndObject();
  }
  w.EndArray();
}

// Its comparison must stay the same as the one in ThreatPairs.
void ThreatFacet::WritePairs(const Context& ctx, base::json::Writer& w) const {
  // The rows of ThreatPairs, in its order, written from the pairs themselves without copying them.
  std::vector<uint32_t> order(pairs_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const Pair& a = pairs_[x];
    const Pair& b = pairs_[y];
    if (!sameThreat(a.total, b.total)) return moreThreat(a.total, b.total);
    return joinedLess(ctx.GUID(a.unit), ctx.GUID(a.target), ctx.GUID(b.unit), ctx.GUID(b.target));
  });
  // Each unit's texts as the pairs show them, quoted once: `"<guid>","name":"<name>"` as the unit and
  // `,"target_guid":"<guid>","target_name":"<name>"` as the target.
  std::vector<std::string> as_unit(ctx.UnitCount()), as_target(ctx.UnitCount());
  std::vector<int64_t> series;
  w.BeginArray();
  for (uint32_t i : order) {
    const Pair& p = pairs_[i];
    std::string& unit = as_unit[p.unit];
    // Empty means not built yet, since a built text holds at least its quotes.
    if (unit.empty()) {
      const std::string& guid = ctx.GUID(p.unit);
      base::json::AppendString(&unit, guid);
      unit.append(",\"name\":");
      base::json::AppendString(&unit, ctx.Name(guid));
    }
    std::string& target = as_target[p.target];
    if (target.empty()) {
      const std::string& guid = ctx.GUID(p.target);
      target.append(",\"target_guid\":");
      base::json::AppendString(&target, guid);
      target.append(",\"target_name\":");
      base::json::AppendString(&target, ctx.Name(guid));
    }
    w.BeginObject();
    // The texts go straight into the document.
    w.Key("guid").Raw(unit);
    // The text brings its own leading comma and goes around the Writer, which is why the layout
    // must be compact.
    w.out()->append(target);
    w.Key("threat").Double(p.total);
    reconcileInto(p.series.values(), series);
    w.Key("series").IntArray(series);
    w.EndObject();
  }
  w.EndArray();
}

// Rows stay in the order the events came.
void ThreatFacet::WriteTaunts(const Context&, base::json::Writer& w) const {
  w.BeginArray();
  for (const Taunt& t : taunts_) {
    w.BeginObject();
    w.Key("at_ms").Int(t.AtMS);
    w.Key("source_guid").String(t.SourceGUID);
    w.Key("source_name").String(t.SourceName);
    w.Key("target_guid").String(t.TargetGUID);
    w.Key("target_name").String(t.TargetName);
    w.Key("spell_id").Int(t.SpellID);
    w.Key("spell_name").String(t.SpellName);
    // Written only when true, so a reader tests for the key.
    if (t.PrePull) w.Key("pre_pull").Bool(true);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace logs::engine::summary::internal
