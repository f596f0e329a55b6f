// Resource tracks per unit and power type: power gained from energize events, spent, wasted, time at
// zero and at the maximum, and the power of every bucket from advanced-logging samples.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "logs/engine/summary/facet.h"

namespace logs::engine::summary::internal {

struct ResourceTrack {
  std::string GUID;
  std::string Name;  // display name when the track was made
  int64_t PowerType = 0;
  std::vector<int64_t> Series;  // power per bucket; empty without a sample
  int64_t Gained = 0;
  int64_t Spent = 0;
  int64_t ZeroMS = 0;
  int64_t Max = 0;
  int64_t AtMaxMS = 0;
  int64_t Wasted = 0;
};

class ResourceFacet {
 public:
  // Energize events (to a valid destination) and advanced-logging samples (of a valid unit); both may
  // come from one event.
  void Add(Context& ctx, const event::Event& ev) {
    if (ev.Kind == event::Kind::kEnergize || ev.Adv.OK) add(ctx, ev);
  }

  // The tracks sorted by GUID, then power type, with AtMaxMS settled.
  std::vector<ResourceTrack> Rows(const Context& ctx) const;
  // The "resources" rows as a JSON array; compact JSON only (the summary document's layout).
  void Write(const Context& ctx, base::json::Writer& w) const;
  // About how many bytes Write takes, to size the document up front.
  size_t TextSizeHint() const {
    size_t n = 0;
    for (const Track& tr : tracks_) n += 150 + 4 * tr.series.size();
    return n;
  }

 private:
  struct Track {
    std::string guid;
    std::string name;
    int64_t power_type = 0;
    Series<int64_t> series;
    int64_t gained = 0, spent = 0, zero_ms = 0, max = 0, wasted = 0;
    base::Time last_seen;
    int64_t last_val = 0;
    bool have_last = false;
  };

  void add(Context& ctx, const event::Event& ev);
  // The time at the maximum: the buckets at or above it (none without a maximum above 0).
  static int64_t atMaxMs(const Context& ctx, const Track& tr);
  // The unit's track of a power type; the one it used last comes without a lookup.
  Track& resource(Context& ctx, UnitId unit, std::string_view guid, int64_t power_type, base::Time t) {
    if (unit < last_.size() && last_[unit] != UINT32_MAX && tracks_[last_[unit]].power_type == power_type) {
      return tracks_[last_[unit]];
    }
    return findResource(ctx, unit, guid, power_type, t);
  }
  Track& findResource(Context& ctx, UnitId unit, std::string_view guid, int64_t power_type, base::Time t);

  std::vector<Track> tracks_;
  FlatIndex index_;  // (unit, power type) -> index in tracks_
  std::vector<uint32_t> last_;  // by unit: the index of its track used last
};

}  // namespace logs::engine::summary::internal
