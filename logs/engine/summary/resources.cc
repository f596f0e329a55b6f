/*
 * Follows the power of units through a fight and reports it per unit and power type. Add passes
 * energize events and advanced samples to add, which finds the track through resource and updates
 * its totals and series. A sample is compared with the previous one, kept in last_val and
 * last_seen, so events are expected in time order. Rows and Write leave the tracks as they are,
 * sort copies or indices, and work out the time at the maximum on the spot.
 */
#include "logs/engine/summary/resources.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>

#include "logs/engine/event/event.h"

namespace logs::engine::summary::internal {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Power values are whatever the log says; sums and differences saturate instead of overflowing.
int64_t satSub(int64_t a, int64_t b) {
  int64_t r;
  // An overflow implies that b is not 0, and its sign gives the direction: taking away a negative
  // number overflows upward, a positive one downward.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

int64_t satMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) == (b < 0) ? kMax : kMin;
  return r;
}

}  // namespace

// The slow path of resource, for a unit whose last used track does not fit. TryEmplace proposes
// tracks_.size() as the index, so a new key must be followed by exactly one emplace_back. Growing
// tracks_ can move its elements, so a Track reference must not be kept across a call.
ResourceFacet::Track& ResourceFacet::findResource(Context& ctx, UnitId unit, std::string_view guid,
                                                  int64_t power_type, base::Time t) {
  if (last_.size() <= unit) last_.resize(size_t{unit} + 1, UINT32_MAX);
  uint32_t& last = last_[unit];
  const auto [index, made] = index_.TryEmplace(FlatIndex::Key{unit, static_cast<uint64_t>(power_type)},
                                               static_cast<uint32_t>(tracks_.size()));
  last = index;
  if (!made) return tracks_[index];
  Track& tr = tracks_.emplace_back();
  tr.guid.assign(guid);
  tr.name.assign(ctx.Name(guid));
  tr.power_type = power_type;
  tr.last_seen = t;
  return tr;
}

void ResourceFacet::add(Context& ctx, const event::Event& ev) {
  if (ev.Kind == event::Kind::kEnergize && ValidGUID(ev.Dest.GUID)) {
    Track& tr = resource(ctx, ctx.DestId(ev), ev.Dest.GUID, ev.PowerType.V, ev.Time);
    tr.gained = SatAdd(tr.gained, ev.Amount.V);
    tr.wasted = SatAdd(tr.wasted, std::max<int64_t>(ev.OverEnergize.V, 0));
    tr.max = std::max(tr.max, ev.MaxPower.V);
  }

  if (!ev.Adv.OK || !ValidGUID(ev.Adv.InfoGUID)) return;
  Track& tr = resource(ctx, ctx.InfoId(ev), ev.Adv.InfoGUID, ev.Adv.PowerType, ev.Time);
  const int64_t cur = ev.Adv.CurrentPower;
  tr.max = std::max(tr.max, ev.Adv.MaxPower);
  if (tr.have_last) {
    const int64_t drop = satSub(tr.last_val, cur);
    if (drop > 0) tr.spent = SatAdd(tr.spent, drop);
    // Zero time counts only between two consecutive samples that both read 0: at 1000 and 3500 ms
    // that is 2500.
    if (tr.last_val == 0 && cur == 0) {
      const int64_t at_zero = base::Milliseconds(Elapsed(ev.Time, tr.last_seen));
      if (at_zero > 0) tr.zero_ms = SatAdd(tr.zero_ms, at_zero);
    }
  }
  // Taken before last_val is overwritten. Buckets ahead of the first sample get 0, so with
  // one-second buckets a lone 30 at 2100 ms gives 0, 0, 30.
  const int64_t prev = tr.have_last ? tr.last_val : 0;
  tr.last_val = cur;
  tr.last_seen = ev.Time;
  tr.have_last = true;
  // Buckets skipped since the previous sample carry its value; of several samples in one bucket the
  // last one counts. A sample past the series bound still counts in every total.
  if (int64_t* slot = tr.series.At(ctx.Bucket(ev.Time), ctx.SeriesLimit(), prev)) *slot = cur;
  // The cost adds to the drop: going from 100 to 80 with a cost of 20 makes spent 40.
  if (ev.Adv.PowerCost > 0) tr.spent = SatAdd(tr.spent, ev.Adv.PowerCost);
}

// Compares with the highest maximum seen so far, so a later rise can lower the result; it has to
// be computed on reading, not sample by sample.
int64_t ResourceFacet::atMaxMs(const Context& ctx, const Track& tr) {
  if (tr.max <= 0) return 0;
  const std::vector<int64_t>& series = tr.series.values();
  const auto at_max = std::count_if(series.begin(), series.end(), [&](int64_t v) { return v >= tr.max; });
  return satMul(static_cast<int64_t>(at_max), base::Milliseconds(ctx.opt().Bucket));
}

std::vector<ResourceTrack> ResourceFacet::Rows(const Context& ctx) const {
  std::vector<ResourceTrack> rows;
  rows.reserve(tracks_.size());
  for (const Track& tr : tracks_) {
    ResourceTrack& row = rows.emplace_back();
    row.GUID = tr.guid;
    row.Name = tr.name;
    row.PowerType = tr.power_type;
    row.Series = tr.series.values();
    row.Gained = tr.gained;
    row.Spent = tr.spent;
    row.ZeroMS = tr.zero_ms;
    row.Max = tr.max;
    row.Wasted = tr.wasted;
    row.AtMaxMS = atMaxMs(ctx, tr);
  }
  std::sort(rows.begin(), rows.end(), [](const ResourceTrack& a, const ResourceTrack& b) {
    return std::tie(a.GUID, a.PowerType) < std::tie(b.GUID, b.PowerType);
  });
  return rows;
}

void ResourceFacet::Write(const Context& ctx, base::json::Writer& w) const {
  // The rows of Rows, in its order, written from the tracks themselves without copying them. No two
  // tracks share a GUID and a power type, so the order is the same.
  std::vector<uint32_t> order(tracks_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const Track& a = tracks_[x];
    const Track& b = tracks_[y];
    return std::tie(a.guid, a.power_type) < std::tie(b.guid, b.power_type);
  });
  // The members around the series go straight into the document, in a few steps.
  std::string& out = *w.out();
  w.BeginArray();
  for (uint32_t i : order) {
    const Track& tr = tracks_[i];
    w.BeginObject();
    w.Key("guid").String(tr.guid);
    // This text bypasses the writer, so it brings its own commas and has to come after the guid
    // member.
    out.append(",\"name\":");
    base::json::AppendString(&out, tr.name);
    AppendText(out, 14 + 20, [&](char* p) {
      p = PutText(p, ",\"power_type\":");
      return base::json::internal::WriteInt(p, tr.power_type);
    });
    w.Key("series").IntArray(tr.series.values());
    const int64_t at_max = atMaxMs(ctx, tr);
    // Six members, with room for the longest key text, the 13 characters around at_max_ms, and for
    // the 20 characters of the longest int64_t. Adding a member or a longer key means raising this
    // size.
    AppendText(out, 6 * (13 + 20), [&](char* p) {
      auto field = [&](std::string_view key, int64_t v) {
        p = PutText(p, key);
        p = base::json::internal::WriteInt(p, v);
      };
      field(",\"gained\":", tr.gained);
      field(",\"spent\":", tr.spent);
      field(",\"zero_ms\":", tr.zero_ms);
      field(",\"max\":", tr.max);
      field(",\"at_max_ms\":", at_max);
      field(",\"wasted\":", tr.wasted);
      return p;
    });
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace logs::engine::summary::internal
