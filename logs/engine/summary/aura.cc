/*
 * Keeps one track per target and spell as aura events arrive, then turns the tracks into sorted
 * rows and JSON text. An event finds or makes its track, then opens or closes that track's
 * segment; combatant info starts tracks for auras already carried. Closed segments of all tracks
 * share one list, while the open one stays in its track. Rows copies the totals, and Write reads
 * segments and appliers back from the tracks, so both need the same context with no event added in
 * between. Neither changes a track, so later events can carry on from there.
 */
#include "logs/engine/summary/aura.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace logs::engine::summary::internal {

namespace {


// Out of line, so the flattened writer does not take the sort in.
[[gnu::noinline]] void sortByGUID(const Context& ctx, std::vector<UnitId>& ids) {
  std::sort(ids.begin(), ids.end(), [&](UnitId a, UnitId b) { return ctx.GUID(a) < ctx.GUID(b); });
}

}  // namespace

// Serves both to close a track and to show an open one, so it changes nothing. An end before the
// start is raised to the start: opened at 3000 and ended at 2000 gives 3000 to 3000. A stack count
// of 0 is shown as 1, while open_stacks keeps its 0.
AuraFacet::Segment AuraFacet::Track::OpenSegment(const Context& ctx, base::Time t) const {
  Segment s;
  s.start_ms = ctx.MsOf(open_at);
  s.end_ms = std::max(ctx.Ms(t), s.start_ms);
  s.stacks = open_stacks == 0 ? 1 : open_stacks;
  s.source = open_source;
  return s;
}

// Does nothing on a closed track, so a removal without an application adds no segment.
void AuraFacet::closeSegment(const Context& ctx, Track& t, base::Time at) {
  if (!t.open) return;
  const Segment s = t.OpenSegment(ctx, at);
  t.uptime_ms = SatAdd(t.uptime_ms, s.end_ms - s.start_ms);
  const auto i = static_cast<uint32_t>(segments_.size());
  segments_.push_back(s);
  // Links are indexes because push_back may move the list. Tracks interleave in it: if a track
  // owns segments 0 and 3, segment 0 gets next = 3 and last_segment becomes 3.
  if (t.last_segment == kNoSegment) {
    t.first_segment = i;
  } else {
    segments_[t.last_segment].next = i;
  }
  t.last_segment = i;
}

// The pointer leads into tracks_, so it holds only until make adds a track.
AuraFacet::Track* AuraFacet::find(UnitId target, int64_t spell_id) {
  const uint32_t* i = index_.Find(FlatIndex::Key{target, static_cast<uint64_t>(spell_id)});
  return i == nullptr ? nullptr : &tracks_[*i];
}

// Call only after find has returned null, as nothing here looks for an existing track. The new
// track goes to the tail of its target's chain, the one ForEachOf walks.
AuraFacet::Track& AuraFacet::make(Context& ctx, UnitId target, int64_t spell_id) {
  const auto i = static_cast<uint32_t>(tracks_.size());
  Track& t = tracks_.emplace_back();
  t.target = target;
  t.target_name = std::string(ctx.Name(target));
  t.spell_id = spell_id;
  index_.TryEmplace(FlatIndex::Key{target, static_cast<uint64_t>(spell_id)}, i);
  // Unit ids index this list directly; ids passed over by the growth get an entry without tracks.
  if (by_target_.size() <= target) by_target_.resize(size_t{target} + 1);
  TargetTracks& of = by_target_[target];
  if (of.last == kNoTrack) {
    of.first = i;
  } else {
    tracks_[of.last].next_of_target = i;
  }
  of.last = i;
  return t;
}

// Ids 5, 9, 7, 9 in turn give first_applier 5 and other_appliers [9], then [7, 9]; the last 9 is
// found and not inserted again.
void AuraFacet::addApplier(Track& t, UnitId id) {
  if (id == t.last_applier) return;  // mostly the one who applied it before
  t.last_applier = id;
  if (t.first_applier == UINT32_MAX) {
    t.first_applier = id;
    return;
  }
  if (id == t.first_applier) return;
  auto it = std::lower_bound(t.other_appliers.begin(), t.other_appliers.end(), id);
  if (it == t.other_appliers.end() || *it != id) t.other_appliers.insert(it, id);
}

void AuraFacet::add(Context& ctx, const event::Event& ev) {
  if (ev.Dest.GUID.empty() || ev.Spell.ID == 0) return;
  const UnitId target = ctx.DestId(ev);
  Track* found = find(target, ev.Spell.ID);
  if (found == nullptr) {
    found = &make(ctx, target, ev.Spell.ID);
    found->name = std::string(ev.Spell.Name);
    found->type = std::string(ev.AuraType);
    found->school = ev.Spell.School;
  }
  Track& t = *found;
  // A nameless track is filled by the first event that has a name, and later names do not replace
  // it. An empty type is not copied, so a seeded track then keeps its "BUFF".
  if (t.name.empty() && !ev.Spell.Name.empty()) {
    t.name = std::string(ev.Spell.Name);
    t.school = ev.Spell.School;
    if (!ev.AuraType.empty()) t.type = std::string(ev.AuraType);
  }
  const UnitId source = ctx.SourceId(ev);
  // Runs for removals too, so a unit that only removed the aura is listed as an applier.
  if (source != t.last_applier && ctx.Valid(source)) addApplier(t, source);

  // Starts a segment at this event. With set_stacks false the track keeps its previous count,
  // which is 0 on a new track.
  auto openAt = [&](int64_t stacks, bool set_stacks) {
    t.open = true;
    t.open_at = ev.Time;
    t.open_source = source;
    if (set_stacks) t.open_stacks = stacks;
  };

  switch (ev.Kind) {
    case event::Kind::kAuraApplied:
    case event::Kind::kAuraRefresh:
      if (!t.open) {
        openAt(1, true);
        t.applications = SatAdd(t.applications, 1);
      }
      // Also runs on an open track, where it lifts a seeded one from 0 to 1.
      t.max_stacks = std::max(t.max_stacks, t.open_stacks);
      break;
    case event::Kind::kAuraRemoved:
    case event::Kind::kAuraBroken:
      closeSegment(ctx, t, ev.Time);
      // Cleared after the close, because closeSegment returns at once when the flag is already
      // false.
      t.open = false;
      break;
    case event::Kind::kAuraDose:
      // A dose on a closed track opens it first, so the old stack count leaves a zero-length segment.
      if (!t.open) {
        openAt(0, false);
        t.applications = SatAdd(t.applications, 1);
      }
      // Must come before openAt, which overwrites the start, stacks and source of the segment
      // being closed. Applied at 1000, a dose of 2 at 2000 leaves 1000 to 2000 with 1 stack and
      // opens a new segment with 2.
      closeSegment(ctx, t, ev.Time);
      openAt(ev.Stacks.V, true);
      t.max_stacks = std::max(t.max_stacks, ev.Stacks.V);
      break;
    default:
      break;
  }
}

void AuraFacet::Seed(Context& ctx, const event::Event& ev) {
  if (ev.Combatant == nullptr) return;
  const event::Combatant& c = *ev.Combatant;
  for (const event::Aura& a : c.Auras) {
    if (a.SpellID == 0) continue;
    const UnitId target = ctx.Id(c.GUID);
    // A known aura is only marked, so its segments and appliers stay as they were. A spell listed
    // twice takes this path the second time.
    if (Track* t = find(target, a.SpellID)) {
      t->seeded = true;
      continue;
    }
    const UnitId source = ctx.Id(a.SourceGUID);
    // Applications and max_stacks stay 0, since no aura event has been counted yet.
    Track& t = make(ctx, target, a.SpellID);
    t.type = "BUFF";
    t.seeded = true;
    t.open = true;
    t.open_at = ev.Time;
    t.open_stacks = 1;
    t.open_source = source;
    if (ValidGUID(a.SourceGUID)) addApplier(t, source);
  }
}

std::string AuraFacet::RowName(const Context& ctx, std::string_view own, int64_t spell_id) {
  if (!own.empty()) return std::string(own);
  std::string_view latest = ctx.SpellName(spell_id);
  if (!latest.empty()) return std::string(latest);
  return fmt::format("Spell #{}", spell_id);
}

std::vector<AuraTrack> AuraFacet::Rows(const Context& ctx) const {
  // Ordered by target GUID, then spell, before any row is made: the rows are built in place.
  const std::vector<uint32_t> rank = RanksByGUID(ctx, tracks_, [](const Track& t) { return t.target; });
  std::vector<uint32_t> order(tracks_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const Track& a = tracks_[x];
    const Track& b = tracks_[y];
    // Ranks are indexed by unit id, so this compares integers instead of texts. No two tracks
    // share both target and spell, so there are no ties.
    if (a.target != b.target) return rank[a.target] < rank[b.target];
    return a.spell_id < b.spell_id;
  });

  std::vector<AuraTrack> rows(tracks_.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const Track& t = tracks_[order[k]];
    AuraTrack& r = rows[k];
    r.TargetGUID = ctx.GUID(t.target);
    r.TargetName = t.target_name;
    r.SpellID = t.spell_id;
    r.School = t.school;
    r.Name = RowName(ctx, t.name, t.spell_id);
    r.Type = t.type;
    r.Applications = t.applications;
    r.MaxStacks = t.max_stacks;
    r.UptimeMS = t.uptime_ms;
    if (t.open) {
      // Still up: shown as lasting to the latest event of the fight, without closing the track.
      const Segment s = t.OpenSegment(ctx, ctx.end);
      // Added to the row only: the track's own total covers closed segments, and the open stretch
      // is added there when it closes.
      r.UptimeMS = SatAdd(r.UptimeMS, s.end_ms - s.start_ms);
    }
    r.Seeded = t.seeded;
    r.Track = order[k];
  }
  return rows;
}

// Flattened: the appends are inlined whole into this loop over many values.
[[gnu::flatten]] void AuraFacet::Write(const Context& ctx, base::json::Writer& w,
                                       const std::vector<AuraTrack>& rows) const {
  // Rows go straight into the document, segments (by far the most numerous values) each in one step,
  // every source GUID quoted once for the whole document.
  std::vector<std::string> quoted(ctx.UnitCount());  // by UnitId; empty until first needed
  std::string& out = *w.out();
  bool first = true;
  // The reference stays good because quoted never grows. A quoted text has at least its two quote
  // marks, so an empty string means not done yet.
  auto quotedGUID = [&](UnitId id) -> const std::string& {
    std::string& q = quoted[id];
    if (q.empty()) base::json::AppendString(&q, ctx.GUID(id));
    return q;
  };
  auto appendSegment = [&](const Segment& s) {
    const std::string& source = ctx.GUID(s.source);
    const std::string_view q = source.empty() ? std::string_view() : std::string_view(quotedGUID(s.source));
    constexpr std::string_view kStart = "{\"start_ms\":", kEnd = ",\"end_ms\":", kStacks = ",\"stacks\":",
                               kSource = ",\"source_guid\":";
    const size_t old = out.size();
    // An upper bound: a comma, the labels, three integers of at most 20 characters, the quoted
    // source and the brace. For 1000 to 4000, 1 stack and "Player-1-B" it is 121; the first
    // segment of a row uses 69, and the returned length cuts off the rest.
    const size_t most = 1 + kStart.size() + kEnd.size() + kStacks.size() + 3 * 20 + kSource.size() + q.size() + 1;
    out.resize_and_overwrite(old + most, [&](char* base, size_t) {
      char* p = base + old;
      if (!first) *p++ = ',';
      auto put = [&](std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        p += text.size();
      };
      put(kStart);
      p = base::json::internal::WriteInt(p, s.start_ms);
      put(kEnd);
      p = base::json::internal::WriteInt(p, s.end_ms);
      put(kStacks);
      p = base::json::internal::WriteInt(p, s.stacks);
      if (!source.empty()) {
        put(kSource);
        put(q);
      }
      *p++ = '}';
      return static_cast<size_t>(p - base);
    });
    first = false;
  };
  std::vector<UnitId> appliers;
  // Kept across rows because sorting puts rows of one target next to each other, repeating its
  // texts.
  LastQuoted target_guid, target_name, type;
  w.BeginArray();
  for (const AuraTrack& r : rows) {
    const Track& t = tracks_[r.Track];
    // The row is written straight into the document; the writer places the comma before it.
    w.Raw("");
    out.append("{\"target_guid\":");
    target_guid.Append(out, r.TargetGUID);
    out.append(",\"target_name\":");
    target_name.Append(out, r.TargetName);
    // Room for the longest case: each number takes up to 20 characters, each of their labels at
    // most 14, and the name label 8.
    AppendText(out, 2 * (14 + 20) + 8, [&](char* p) {
      p = PutText(p, ",\"spell_id\":");
      p = base::json::internal::WriteInt(p, r.SpellID);
      if (r.School != 0) {
        p = PutText(p, ",\"school\":");
        p = base::json::internal::WriteInt(p, r.School);
      }
      return PutText(p, ",\"name\":");
    });
    base::json::AppendString(&out, r.Name);
    out.append(",\"type\":");
    type.Append(out, r.Type);
    AppendText(out, 3 * (16 + 20) + 14, [&](char* p) {
      p = PutText(p, ",\"applications\":");
      p = base::json::internal::WriteInt(p, r.Applications);
      p = PutText(p, ",\"max_stacks\":");
      p = base::json::internal::WriteInt(p, r.MaxStacks);
      p = PutText(p, ",\"uptime_ms\":");
      p = base::json::internal::WriteInt(p, r.UptimeMS);
      return PutText(p, ",\"segments\":[");
    });
    first = true;
    for (uint32_t i = t.first_segment; i != kNoSegment; i = segments_[i].next) appendSegment(segments_[i]);
    // Written last as the latest opened, with the same end as in Rows, so the row's uptime covers
    // it.
    if (t.open) appendSegment(t.OpenSegment(ctx, ctx.end));
    // Appliers are kept by id; the document lists their GUIDs in text order.
    appliers.clear();
    if (t.first_applier != UINT32_MAX) appliers.push_back(t.first_applier);
    appliers.insert(appliers.end(), t.other_appliers.begin(), t.other_appliers.end());
    // Distinct ids have distinct GUIDs: sorting the ids by GUID sorts the texts.
    if (appliers.size() > 1) sortByGUID(ctx, appliers);
    out.append("],\"appliers\":[");
    for (size_t i = 0; i < appliers.size(); ++i) {
      if (i != 0) out.push_back(',');
      out.append(quotedGUID(appliers[i]));
    }
    out.append(r.Seeded ? "],\"seeded\":true}" : "]}");
  }
  w.EndArray();
}

}  // namespace logs::engine::summary::internal
