// Aura uptime: one track per (target, spell) with its segments, applications and appliers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "logs/engine/summary/facet.h"

namespace logs::engine::summary::internal {

// A row of the "auras" list. Its texts view the fight's context and the facet's tracks, so a row lives
// only while neither changes (within one snapshot); its segments and appliers are read from the track
// when the row is written.
struct AuraTrack {
  std::string_view TargetGUID;
  std::string_view TargetName;
  int64_t SpellID = 0;
  int64_t School = 0;
  std::string Name;
  std::string_view Type;
  int64_t Applications = 0;
  int64_t MaxStacks = 0;
  int64_t UptimeMS = 0;
  bool Seeded = false;
  uint32_t Track = 0;  // the facet's track the row shows
};

class AuraFacet {
 public:
  static constexpr uint32_t kNoSegment = UINT32_MAX;
  // A segment as kept while the fight runs: its source is a unit id of the fight's context. The closed
  // segments of all tracks share one list, each track's linked oldest first through `next`.
  struct Segment {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int64_t stacks = 0;
    UnitId source = 0;
    uint32_t next = kNoSegment;  // the track's next closed segment
  };
  // One aura on one target. The open segment is held apart until it closes.
  struct Track {
    UnitId target = 0;
    std::string target_name;  // display name when the track was made
    int64_t spell_id = 0;
    int64_t school = 0;
    std::string name;
    std::string type;
    int64_t applications = 0;
    int64_t max_stacks = 0;
    int64_t uptime_ms = 0;
    uint32_t first_segment = kNoSegment;  // the closed segments, in segments_
    uint32_t last_segment = kNoSegment;
    // The appliers, no repeats: the first one, then the others sorted by id (most tracks have one).
    UnitId first_applier = UINT32_MAX;  // UINT32_MAX: none yet
    std::vector<UnitId> other_appliers;
    UnitId last_applier = UINT32_MAX;  // the one added or found last, known to be an applier
    bool seeded = false;
    uint32_t next_of_target = UINT32_MAX;  // the target's next track made, in tracks_

    bool open = false;
    base::Time open_at;
    int64_t open_stacks = 0;
    UnitId open_source = 0;

    // The open segment as it would be if it closed at t (never ending before it began).
    Segment OpenSegment(const Context& ctx, base::Time t) const;
  };

  // Acts on the five aura kinds; ignores everything else.
  void Add(Context& ctx, const event::Event& ev) {
    using event::Kind;
    switch (ev.Kind) {
      case Kind::kAuraApplied:
      case Kind::kAuraRemoved:
      case Kind::kAuraRefresh:
      case Kind::kAuraBroken:
      case Kind::kAuraDose:
        add(ctx, ev);
        return;
      default:
        return;
    }
  }
  // Combatant info: the auras the player already carries.
  void Seed(Context& ctx, const event::Event& ev);

  // The tracks whose target is `target`, in the order they were made.
  template <typename F>
  void ForEachOf(UnitId target, F&& f) const {
    if (target >= by_target_.size()) return;
    for (uint32_t i = by_target_[target].first; i != kNoTrack; i = tracks_[i].next_of_target) f(tracks_[i]);
  }

  // The track's latest closed segment, or null.
  const Segment* LastClosed(const Track& t) const {
    return t.last_segment == kNoSegment ? nullptr : &segments_[t.last_segment];
  }

  // The "auras" rows (open tracks closed virtually at ctx.end).
  std::vector<AuraTrack> Rows(const Context& ctx) const;
  // Writes compact JSON only (the summary document's layout).
  // About how many bytes Write takes, to size the document up front.
  size_t TextSizeHint() const { return 280 * tracks_.size() + 85 * segments_.size(); }
  void Write(const Context& ctx, base::json::Writer& w, const std::vector<AuraTrack>& rows) const;

  // The name of a row: the track's own, else the fight's latest name of the spell, else "Spell #<id>".
  static std::string RowName(const Context& ctx, std::string_view own, int64_t spell_id);

 private:
  void add(Context& ctx, const event::Event& ev);
  Track* find(UnitId target, int64_t spell_id);
  Track& make(Context& ctx, UnitId target, int64_t spell_id);
  static void addApplier(Track& t, UnitId id);
  // Closes the track's open segment at t (the caller clears `open`).
  void closeSegment(const Context& ctx, Track& t, base::Time at);

  std::vector<Track> tracks_;
  std::vector<Segment> segments_;  // the closed segments of every track
  FlatIndex index_;  // (target, spell id) -> index in tracks_
  // By target: its first and latest track, the others linked from the first in the order made.
  static constexpr uint32_t kNoTrack = UINT32_MAX;
  struct TargetTracks {
    uint32_t first = kNoTrack;
    uint32_t last = kNoTrack;
  };
  std::vector<TargetTracks> by_target_;
};

}  // namespace logs::engine::summary::internal
