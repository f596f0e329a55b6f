/*
 * Checks how the segmenter cuts a stream of events into fights, how fights and saved states go
 * through JSON, and how options are normalized. Tests build a `Log` of synthetic events and feed
 * it to a `Segmenter`, directly or through `Play`, which collects closed, started and dropped
 * fights; `PlayAll` then flushes whatever is still open. Event times, line numbers and byte
 * offsets follow fixed rules, so each expected boundary can be worked out by counting the lines of
 * a log. Segmenters keep their open fight between calls, so a test that uses `Play` alone can go
 * on feeding, inspecting or flushing the same one.
 */
#include "logs/engine/fight/fight.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logs/engine/event/event.h"
#include "logs/engine/units/units.h"

namespace logs::engine::fight {
namespace {

using event::Event;
using EK = event::Kind;

// Unit flag words for the events below. The tests rely on a kPlayer and kHostile pair opening a
// fight, while two units with the same one of these two words do not.
constexpr uint32_t kPlayer = 0x511;
constexpr uint32_t kHostile = 0xa48;
constexpr uint32_t kNeutral = 0xa28;
constexpr std::string_view kMage = "Player-1-MAGE";
constexpr std::string_view kBoar = "Creature-0-1-2-3-100-A";

// Times count in milliseconds from 1,700,000,000 s of Unix time, which is 2023-11-14T22:13:20Z.
// The JSON test spells these out: Ms(1500) is written there as 22:13:21.5Z.
base::Time Ms(int64_t ms) { return base::Time::FromUnixNanos(1'700'000'000'000'000'000 + ms * 1'000'000); }

// Writes a log as a list of events: every event is one line of 100 bytes.
class Log {
 public:
  Event& Add(EK kind, base::Time t) {
    Event ev;
    ev.Kind = kind;
    ev.Time = t;
    ev.Line = static_cast<int64_t>(events.size()) + 1;
    ev.Offset = (ev.Line - 1) * 100;
    events.push_back(ev);
    return events.back();
  }
  // The default arguments give a hit that opens or prolongs a fight. Callers override the flags,
  // or patch the returned event for names, raid flags and health samples.
  Event& Hit(base::Time t, uint32_t src = kPlayer, uint32_t dst = kHostile) {
    Event& ev = Add(EK::kDamage, t);
    ev.Name = "SPELL_DAMAGE";
    ev.Source = {kMage, "Mage", src, 0};
    ev.Dest = {kBoar, "Boar", dst, 0};
    return ev;
  }
  // An event that is not hostile: it moves the clock on and may be taken by an open fight, but it
  // neither opens a fight nor restarts the gap.
  Event& Aura(base::Time t) {
    Event& ev = Add(EK::kAuraApplied, t);
    ev.Source = {kMage, "Mage", kPlayer, 0};
    return ev;
  }
  // The 16 and 20 come out as the fight's Difficulty and Size, which EncounterDuringTrash checks
  // together with the id and name.
  Event& Start(base::Time t, int64_t id = 2902, std::string name = "Ulgrax") {
    Event& ev = Add(EK::kEncounterStart, t);
    ev.Encounter = std::make_shared<event::Encounter>(event::Encounter{id, std::move(name), 16, 20, 2657, false});
    return ev;
  }
  Event& End(base::Time t, bool kill, int64_t id = 2902) {
    Event& ev = Add(EK::kEncounterEnd, t);
    ev.Encounter = std::make_shared<event::Encounter>(event::Encounter{id, "Ulgrax", 16, 20, 0, kill});
    return ev;
  }
  Event& ZoneChange(base::Time t, int64_t id, std::string name) {
    Event& ev = Add(EK::kZoneChange, t);
    ev.Zone = std::make_shared<event::Zone>(event::Zone{.ID = id, .Name = std::move(name)});
    return ev;
  }
  // Where the line after the last one would start, which is what `Flush` wants as its end offset:
  // 400 for a log of four events.
  int64_t EndOffset() const { return static_cast<int64_t>(events.size()) * 100; }

  std::vector<Event> events;
};

// Everything a run hands out, event by event.
struct Played {
  std::vector<Fight> closed;
  std::vector<size_t> closed_at;  // index of the event that closed each fight (events.size() for Flush)
  // Indexes of the events that opened a fight. One event can be both here and in closed_at when it
  // closes one fight and opens the next.
  std::vector<size_t> started_at;
  // Counts only fights dropped by `Feed`; a short trash fight thrown away by `Flush` does not show
  // here.
  int dropped = 0;
};

// Feeds events [from, to) and leaves the last fight open in `seg`. Indexes recorded in the result
// are positions in the whole list, not relative to `from`, so a run split in two can be compared
// with an unsplit one.
Played Play(Segmenter& seg, const std::vector<Event>& events, size_t from = 0, size_t to = SIZE_MAX) {
  Played r;
  for (size_t i = from; i < std::min(to, events.size()); ++i) {
    Fed fed = seg.Feed(events[i]);
    if (fed.Closed) {
      r.closed.push_back(*fed.Closed);
      r.closed_at.push_back(i);
    }
    if (fed.Started) r.started_at.push_back(i);
    if (fed.Dropped) ++r.dropped;
  }
  return r;
}

Played PlayAll(const Log& log, Options options = {}) {
  Segmenter seg(options);
  Played r = Play(seg, log.events);
  // The flush returns nothing when no fight is open or the open trash fight is too short, so
  // `closed` may end with a fight closed by an event.
  if (auto f = seg.Flush(log.EndOffset())) {
    r.closed.push_back(*f);
    r.closed_at.push_back(log.events.size());
  }
  return r;
}

TEST(Segmenter, NoHostileEventsNoFight) {
  Log log;
  log.Aura(Ms(0));
  log.Hit(Ms(10), kHostile, kHostile);
  log.Hit(Ms(20), kPlayer, kPlayer);
  log.End(Ms(30), true);  // a stray end with nothing open
  Segmenter seg;
  for (const auto& ev : log.events) {
    Fed fed = seg.Feed(ev);
    EXPECT_EQ(fed.Took, nullptr);
    EXPECT_FALSE(fed.Closed || fed.Started || fed.Dropped);
  }
  EXPECT_FALSE(seg.Flush(log.EndOffset()));
}

TEST(Segmenter, HostileCombat) {
  struct Case {
    EK kind;
    uint32_t src, dst;
    bool hostile;
  } cases[] = {
      {EK::kDamage, 0x511, 0xa48, true},      {EK::kDamage, 0xa48, 0xa48, false},
      {EK::kDamage, 0x511, 0x511, false},     {EK::kDamage, 0, 0, false},
      {EK::kDamage, 0, 0xa48, true},          {EK::kDamage, 0x511, kNeutral, true},
      {EK::kDamageLanded, 0x511, 0xa48, true}, {EK::kMissed, 0xa48, 0x511, true},
      {EK::kAbsorbed, 0x511, 0xa48, true},    {EK::kPartyKill, 0x511, 0xa48, true},
      {EK::kHeal, 0x511, 0xa48, false},       {EK::kDamageSplit, 0x511, 0xa48, false},
  };
  for (const auto& c : cases) {
    Log log;
    // Only the kind is replaced; the name stays SPELL_DAMAGE in each case, so the kind and the two
    // flag words alone must decide. A heal from a player to a hostile unit therefore starts
    // nothing, while damage from a source with flags 0 to a hostile unit does.
    log.Hit(Ms(0), c.src, c.dst).Kind = c.kind;
    Segmenter seg;
    EXPECT_EQ(seg.Feed(log.events[0]).Started, c.hostile) << static_cast<int>(c.kind) << " " << std::hex << c.src << " " << c.dst;
  }
}

TEST(Segmenter, TrashGap) {
  // Hostile at 0 and 1 s; then a second event `gap` after the last hostile one.
  struct Case {
    const char* name;
    base::Duration gap;
    bool hostile;
    bool closes;
  } cases[] = {
      {"4 s", std::chrono::seconds(4), true, false},
      {"exactly 5 s", std::chrono::seconds(5), true, false},
      {"5 s and 1 ns, hostile", std::chrono::seconds(5) + base::kNanosecond, true, true},
      {"5 s and 1 ns, not hostile", std::chrono::seconds(5) + base::kNanosecond, false, true},
  };
  for (const auto& c : cases) {
    Log log;
    log.Hit(Ms(0));
    // The second hit at 4 s makes the fight longer than the default MinTrash of 3 s. Without it
    // the fight would have no length and would be dropped instead of showing up in `closed`.
    log.Hit(Ms(4000));
    if (c.hostile) {
      log.Hit(Ms(4000).Add(c.gap));
    } else {
      log.Aura(Ms(4000).Add(c.gap));
    }
    Segmenter seg;
    Played r = Play(seg, log.events);
    ASSERT_EQ(r.closed.size(), c.closes ? 1u : 0u) << c.name;
    if (c.closes) {
      EXPECT_EQ(r.closed[0].EndLine, 3) << c.name;
      EXPECT_EQ(r.closed[0].EndOffset, 200) << c.name;
      EXPECT_EQ(r.closed[0].End, Ms(4000)) << c.name;
      EXPECT_EQ(r.closed_at[0], 2u);
      // A hostile closing event opens the next fight in the same call.
      EXPECT_EQ(r.started_at, c.hostile ? (std::vector<size_t>{0, 2}) : (std::vector<size_t>{0})) << c.name;
      EXPECT_EQ(seg.Open().has_value(), c.hostile);
    } else {
      // An event within the gap is taken by the fight and becomes its new end. The gap must be
      // exceeded to close, so exactly 5 s still counts as within.
      EXPECT_EQ(seg.Open()->End, Ms(4000).Add(c.gap));
    }
  }
}

TEST(Segmenter, QuietEventsMoveEndNotTheGap) {
  Log log;
  log.Hit(Ms(0));
  // This moves the fight's End to 4 s, which is enough to pass MinTrash, but the gap is still
  // measured from the hit at 0. The next event at 5.001 s is thus beyond the 5 s limit.
  log.Aura(Ms(4000));
  log.Aura(Ms(5001));  // 5.001 s after the last hostile event: closes, though 1 s after the last event
  Played r = PlayAll(log);
  ASSERT_EQ(r.closed.size(), 1u);
  EXPECT_EQ(r.closed[0].End, Ms(4000));
  EXPECT_EQ(r.closed[0].EndLine, 3);
  EXPECT_EQ(r.closed[0].Index, 1);
}

TEST(Segmenter, ShortTrashDroppedAndNumbering) {
  Log log;
  log.Hit(Ms(0));        // a one-event fight, duration 0
  log.Hit(Ms(10'000));   // the next fight, 3 s long
  log.Hit(Ms(13'000));
  {
    // A dropped fight gives its number back: the one-event fight shows Index 1 while open, and the
    // fight opened by the second hit shows 1 again.
    Segmenter seg;
    Fed first = seg.Feed(log.events[0]);
    EXPECT_EQ(first.Took->Index, 1);
    Fed second = seg.Feed(log.events[1]);
    EXPECT_FALSE(second.Closed);
    EXPECT_TRUE(second.Dropped);
    EXPECT_TRUE(second.Started);
    EXPECT_EQ(second.Took->Index, 1);  // the number the dropped fight showed
    seg.Feed(log.events[2]);
    auto kept = seg.Flush(log.EndOffset());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Index, 1);
    // Exactly 3 s is kept, as only fights shorter than MinTrash are dropped.
    EXPECT_EQ(kept->Duration(), std::chrono::seconds(3));
  }
  Options keep_all;
  // Zero is a valid setting here, not a request for the default, so even the fight with a single
  // event is kept and numbered.
  keep_all.MinTrash = base::Duration::zero();
  Played r = PlayAll(log, keep_all);
  ASSERT_EQ(r.closed.size(), 2u);
  EXPECT_EQ(r.closed[0].Index, 1);
  EXPECT_EQ(r.closed[1].Index, 2);
  EXPECT_EQ(r.dropped, 0);
}

TEST(Segmenter, EncounterDuringTrash) {
  Log log;
  log.ZoneChange(Ms(0), 2657, "Nerub-ar Palace");
  log.Hit(Ms(1000));
  log.Hit(Ms(5000));
  log.Start(Ms(6000));
  log.Hit(Ms(7000));
  log.End(Ms(8000), true);
  log.Hit(Ms(20'000));  // past the trailing window: closes the encounter, opens trash
  log.Hit(Ms(24'000));
  Played r = PlayAll(log);
  ASSERT_EQ(r.closed.size(), 3u);
  const Fight& trash = r.closed[0];
  EXPECT_EQ(trash.Kind, Kind::kTrash);
  EXPECT_EQ(trash.Name, "Trash");
  EXPECT_EQ(trash.StartLine, 2);
  EXPECT_EQ(trash.EndLine, 4);  // the encounter-start line
  EXPECT_EQ(trash.EndOffset, 300);
  EXPECT_EQ(trash.Zone, "Nerub-ar Palace");
  const Fight& boss = r.closed[1];
  EXPECT_EQ(boss.Kind, Kind::kEncounter);
  EXPECT_EQ(boss.Index, 2);
  EXPECT_EQ(boss.Name, "Ulgrax");
  EXPECT_EQ(boss.EncounterID, 2902);
  EXPECT_EQ(boss.Difficulty, 16);
  EXPECT_EQ(boss.Size, 20);
  EXPECT_TRUE(boss.Kill);
  EXPECT_EQ(boss.BossHealthPct, 0);
  EXPECT_EQ(boss.StartLine, 4);
  EXPECT_EQ(boss.StartOffset, 300);
  EXPECT_EQ(boss.EndLine, 7);
  // The end event at 8 s opens a trailing window up to 10 s. The hit at 20 s lies outside, so it
  // closes the encounter without moving its End and becomes the first line of the next trash
  // fight.
  EXPECT_EQ(boss.End, Ms(8000));
  EXPECT_EQ(r.closed[2].Index, 3);
  EXPECT_EQ(r.closed[2].StartLine, 7);
}

TEST(Segmenter, TrailingWindow) {
  struct Case {
    const char* name;
    base::Duration trailing;
    base::Duration after;  // time of the next event after the end event
    bool closed_by_next;
  } cases[] = {
      {"just inside", std::chrono::seconds(2), std::chrono::seconds(2) - base::kNanosecond, false},
      {"at the window's end", std::chrono::seconds(2), std::chrono::seconds(2), true},
  };
  for (const auto& c : cases) {
    Options o;
    o.Trailing = c.trailing;
    Log log;
    log.Start(Ms(0));
    log.End(Ms(1000), false);
    // The encounter ends at 1 s, so the window runs to 3 s and excludes that instant: an event one
    // nanosecond earlier is still taken, one at exactly 3 s closes the fight.
    log.Aura(Ms(1000).Add(c.after));
    Segmenter seg(o);
    Played r = Play(seg, log.events);
    EXPECT_EQ(r.closed.size(), c.closed_by_next ? 1u : 0u) << c.name;
    EXPECT_EQ(seg.Ending(), !c.closed_by_next) << c.name;
    if (c.closed_by_next) {
      EXPECT_EQ(r.closed[0].EndLine, 3) << c.name;
    }
  }
}

TEST(Segmenter, SecondEndEventMovesTheWindow) {
  Log log;
  log.Start(Ms(0));
  log.End(Ms(1000), false);
  // The first end event sets the window to close at 3 s; this one moves it to 4.5 s and replaces
  // the wipe with a kill. The event at 4 s is therefore taken and the one at 4.5 s closes the
  // fight.
  log.End(Ms(2500), true);
  log.Aura(Ms(4000));  // inside the window of the second end event
  log.Aura(Ms(4500));
  Segmenter seg;
  Played r = Play(seg, log.events);
  ASSERT_EQ(r.closed.size(), 1u);
  EXPECT_EQ(r.closed_at[0], 4u);
  EXPECT_TRUE(r.closed[0].Kill);
  EXPECT_EQ(r.closed[0].End, Ms(4000));
}

TEST(Segmenter, TrailingZeroClosesAtTheEndEvent) {
  Options o;
  o.Trailing = base::Duration::zero();
  Log log;
  log.Start(Ms(0));
  log.Hit(Ms(500));
  log.End(Ms(1000), false);
  Segmenter seg(o);
  seg.Feed(log.events[0]);
  seg.Feed(log.events[1]);
  // With no trailing window the end event is both taken by the encounter and the one that closes
  // it. `Took` must then be null, since no open fight is left to point at, and TookClosed tells
  // the caller where the event went.
  Fed fed = seg.Feed(log.events[2]);
  ASSERT_TRUE(fed.Closed);
  EXPECT_TRUE(fed.TookClosed);
  EXPECT_EQ(fed.Took, nullptr);
  EXPECT_EQ(fed.Closed->EndLine, 3);
  EXPECT_EQ(fed.Closed->EndOffset, 200);
  EXPECT_EQ(fed.Closed->BossHealthPct, -1);  // no samples
  EXPECT_FALSE(seg.Ending());
}

TEST(Segmenter, StrayEndDuringTrash) {
  Log log;
  log.Hit(Ms(0));
  // An end event matters only to an open encounter. Here it must neither close the trash fight nor
  // mark it as a kill, and the hit at 4 s still joins the same fight.
  log.End(Ms(1000), true);
  log.Hit(Ms(4000));
  Played r = PlayAll(log);
  ASSERT_EQ(r.closed.size(), 1u);
  EXPECT_EQ(r.closed[0].Kind, Kind::kTrash);
  EXPECT_FALSE(r.closed[0].Kill);
  EXPECT_EQ(r.closed[0].EndLine, 3);
}

TEST(Segmenter, EncountersAreNeverDropped) {
  Log log;
  log.Start(Ms(0));
  Segmenter seg;
  seg.Feed(log.events[0]);
  // The encounter has one event and no length, yet MinTrash does not apply to it.
  auto f = seg.Flush(log.EndOffset());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Duration(), base::Duration::zero());
  EXPECT_EQ(f->Index, 1);
}

TEST(Segmenter, ZoneOfTheNextFight) {
  Log log;
  log.ZoneChange(Ms(0), 1, "Old");
  log.Hit(Ms(0));
  // The zone is fixed when a fight opens, so this change in the middle of the first fight shows
  // only in the second one, opened at 20 s.
  log.ZoneChange(Ms(1000), 2, "New");
  log.Hit(Ms(4000));
  log.Hit(Ms(20'000));
  log.Hit(Ms(24'000));
  Played r = PlayAll(log);
  ASSERT_EQ(r.closed.size(), 2u);
  EXPECT_EQ(r.closed[0].Zone, "Old");
  EXPECT_EQ(r.closed[0].ZoneID, 1);
  EXPECT_EQ(r.closed[1].Zone, "New");
  EXPECT_EQ(r.closed[1].ZoneID, 2);
}

TEST(Segmenter, Markers) {
  Log log;
  log.Hit(Ms(0)).Dest.Raid = 0x8;
  // The boar already has a marker from the first hit, so this second raid flag is ignored and 0x8
  // with time 0 stays.
  log.Hit(Ms(1000)).Dest.Raid = 0x80;
  Event& third = log.Hit(Ms(3000));
  third.Source.Raid = 0x2;
  // A marker takes the name from the event that first showed the raid flag, not from earlier
  // events, where this unit was called "Mage".
  third.Source.Name = "Renamed";
  log.Hit(Ms(3500)).Dest = {"0000000000000000", "", kHostile, 0x4};
  Played r = PlayAll(log);
  ASSERT_EQ(r.closed.size(), 1u);
  const auto& m = r.closed[0].Markers;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (Marker{std::string(kBoar), "Boar", 0x8, Ms(0)}));
  EXPECT_EQ(m[1], (Marker{std::string(kMage), "Renamed", 0x2, Ms(3000)}));

  // Only the raid-target bits (the low byte) make a marker: the raid-flag word of every unit in some
  // logs carries 0x80000000.
  Log flagged;
  flagged.Hit(Ms(0)).Dest.Raid = 0x80000000;
  Event& both = flagged.Hit(Ms(3000));
  both.Source.Raid = 0x80000000;
  both.Dest.Raid = 0x80000001;
  Played f = PlayAll(flagged);
  ASSERT_EQ(f.closed.size(), 1u);
  ASSERT_EQ(f.closed[0].Markers.size(), 1u);
  // The first hit set no bit in the low byte, so the sighting that counts is the second one. The
  // marker keeps the whole flag word, not just the low byte.
  EXPECT_EQ(f.closed[0].Markers[0], (Marker{std::string(kBoar), "Boar", 0x80000001, Ms(3000)}));

  Log plain;
  plain.Hit(Ms(0));
  plain.Hit(Ms(3000));
  Played p = PlayAll(plain);
  ASSERT_EQ(p.closed.size(), 1u);
  EXPECT_TRUE(p.closed[0].Markers.empty());
  EXPECT_EQ(ToJSON(p.closed[0]).find("markers"), std::string::npos);
}

// A fight closed at the end of the stream holds its last line: [start, end) covers every line.
TEST(Segmenter, MarkersFoundByRegistryId) {
  // Units marked again are found through their registry ids: the same markers as found by text, also
  // for texts that differ only in bytes that are not UTF-8 (one id, two markers) and for GUIDs that
  // name no unit.
  const std::vector<std::string> guids = {"Creature-0-1-2-3-100-\xff", "Creature-0-1-2-3-100-\xfe",
                                          std::string(kBoar), "Player-1-B", "0000000000000000", ""};
  // Each event uses different names, so a marker's name tells which sighting created it. Losing
  // the first sighting on either path would make the two lists differ.
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) names.push_back("Unit" + std::to_string(i));
  Log log;
  for (int i = 0; i < 24; ++i) {
    Event& ev = log.Hit(Ms(i * 200));
    // Sources change GUID every two events and destinations every event, so units come back on
    // both sides. The second GUID, for instance, is first marked as the destination of event 1,
    // with the name Unit22, before it appears as a source in event 2.
    ev.Source = {guids[(i / 2) % guids.size()], names[i], kPlayer, uint32_t(1) << (i % 8)};
    ev.Dest = {guids[i % guids.size()], names[23 - i], kHostile, i % 3 == 0 ? 0u : 0x80u};
  }
  Segmenter plain;
  Segmenter keyed;
  units::Registry reg;
  for (const Event& ev : log.events) {
    plain.Feed(ev);
    units::EventKeys keys = units::KeysOf(ev);
    // Ids are resolved before the feed, so `keyed` can use those the registry already holds, and
    // the registry observes the event only afterwards. `plain` gets no resolved keys and serves as
    // the reference.
    reg.Resolve(keys);
    keyed.Feed(ev, keys);
    reg.Observe(ev, keys);
  }
  auto want = plain.Flush(log.EndOffset());
  auto got = keyed.Flush(log.EndOffset());
  ASSERT_TRUE(want && got);
  EXPECT_EQ(want->Markers, got->Markers);
  // Six GUID texts occur, but the last two name no unit, which leaves four markers.
  EXPECT_EQ(want->Markers.size(), 4u);
}

TEST(Segmenter, FlushKeepsTheLastLine) {
  Options keep_all;
  keep_all.MinTrash = base::Duration::zero();
  Log one;
  one.Hit(Ms(0));
  Segmenter seg(keep_all);
  seg.Feed(one.events[0]);
  // The flush stretches the fight to offset 100, past its only line, while EndLine stays 1. A
  // fight closed by a later line would carry that line's number instead.
  auto f = seg.Flush(100);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->StartOffset, 0);
  EXPECT_EQ(f->EndOffset, 100);
  EXPECT_EQ(f->EndLine, 1);
  EXPECT_FALSE(f->InProgress);

  Log log;
  log.Aura(Ms(0));
  log.Hit(Ms(100));
  log.Hit(Ms(3100));
  log.Aura(Ms(3200));
  Played r = PlayAll(log);
  ASSERT_EQ(r.closed.size(), 1u);
  EXPECT_EQ(r.closed[0].StartOffset, 100);
  EXPECT_EQ(r.closed[0].EndOffset, 400);
  EXPECT_EQ(r.closed[0].EndLine, 4);
  EXPECT_EQ(r.closed[0].End, Ms(3200));

  Segmenter idle;
  EXPECT_FALSE(idle.Flush(0));
}

TEST(Segmenter, CloseEnding) {
  Log log;
  log.Start(Ms(0));
  log.Hit(Ms(100));
  Segmenter seg;
  Play(seg, log.events);
  EXPECT_FALSE(seg.Ending());
  EXPECT_FALSE(seg.CloseEnding(3, 200));  // not ending yet: nothing happens
  EXPECT_TRUE(seg.Open());
  log.End(Ms(200), false);
  seg.Feed(log.events.back());
  EXPECT_TRUE(seg.Ending());
  auto f = seg.CloseEnding(4, 300);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->EndLine, 4);
  EXPECT_EQ(f->EndOffset, 300);
  EXPECT_FALSE(seg.Ending());
  EXPECT_FALSE(seg.Open());
}

// An encounter whose end never comes, followed by play half an hour or more later (or by one line stamped a
// day on), closes as a wipe at its last event instead of stretching to the later play.
TEST(Segmenter, SilentEncounterClosesAsAWipe) {
  const base::Duration silence = kEncounterSilence;
  for (bool past : {false, true}) {
    Log log;
    log.Start(Ms(0));
    log.Hit(Ms(1000));
    log.Hit(Ms(500));  // a stamp that jumps back does not shorten the silence
    // The silence is counted from the latest time seen, 1 s, and not from the hit stamped 500 ms.
    // Counting from the latter would make the first case 30 minutes and 500 ms, and close an
    // encounter that must stay open at exactly 30 minutes.
    const base::Time later = Ms(1000).Add(silence + (past ? std::chrono::milliseconds(1) : base::Duration::zero()));
    log.Hit(later);
    // Makes the later play 4 s long, so that in the second case its trash fight passes MinTrash
    // and appears in the result.
    log.Hit(later.Add(std::chrono::seconds(4)));
    Played r = PlayAll(log);
    if (!past) {
      ASSERT_EQ(r.closed.size(), 1u);
      EXPECT_EQ(r.closed[0].Kind, Kind::kEncounter);
      EXPECT_EQ(r.closed[0].End, later.Add(std::chrono::seconds(4)));
      continue;
    }
    ASSERT_EQ(r.closed.size(), 2u);
    const Fight& enc = r.closed[0];
    EXPECT_EQ(enc.Kind, Kind::kEncounter);
    EXPECT_FALSE(enc.Kill);
    EXPECT_EQ(enc.End, Ms(1000));
    EXPECT_EQ(enc.EndLine, 4);  // the line that found it silent, as a trash fight's gap does
    EXPECT_EQ(r.closed[1].Kind, Kind::kTrash);
    EXPECT_EQ(r.closed[1].Start, later);
  }
}

TEST(Segmenter, OpenCopyHasCounts) {
  Log log;
  log.Hit(Ms(0));
  // The death event names only the unit that died. The group kill expected below can therefore
  // come only from the mage's hit before it.
  log.Add(EK::kDeath, Ms(50)).Dest = {kBoar, "Boar", kHostile, 0};
  Segmenter seg;
  Play(seg, log.events);
  auto open = seg.Open();
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->InProgress);
  EXPECT_EQ(open->Players, (std::vector<std::string>{std::string(kMage)}));
  EXPECT_EQ(open->Group, (std::vector<std::string>{std::string(kMage)}));
  EXPECT_EQ(open->MobDeaths, 1);
  EXPECT_EQ(open->GroupKills, 1);
  EXPECT_TRUE(seg.OpenRecord()->Players.empty());  // the segmenter's own record is left alone
}

TEST(Segmenter, BossHealthFromSamples) {
  Log log;
  log.Start(Ms(0));
  Event& hit = log.Hit(Ms(100));
  // The health sample counts for the boss only if the unit's name matches the encounter's, so the
  // boar is renamed here. InfoGUID is the same GUID as the destination's, which ties the sample to
  // that name; 30 of 120 gives 25 percent.
  hit.Dest.Name = "Ulgrax";
  hit.Adv.OK = true;
  hit.Adv.InfoGUID = kBoar;
  hit.Adv.CurrentHP = 30;
  hit.Adv.MaxHP = 120;
  log.End(Ms(200), false);
  Played r = PlayAll(log);
  ASSERT_EQ(r.closed.size(), 1u);
  EXPECT_DOUBLE_EQ(r.closed[0].BossHealthPct, 25);
}

TEST(FightJSON, ExactAndRoundTrip) {
  Fight f;
  f.Index = 3;
  f.Kind = Kind::kEncounter;
  f.EncounterID = 2902;
  // Holds characters that the writer escapes and a byte that is not valid UTF-8. Size and the zone
  // stay unset on purpose for the expected text, which leaves those keys out.
  f.Name = "Ulgrax <the \xff Devourer>";
  f.Difficulty = 16;
  f.Kill = true;
  f.Start = Ms(0);
  f.End = Ms(1500);
  f.StartLine = 10;
  f.EndLine = 20;
  f.StartOffset = 900;
  f.EndOffset = 1900;
  f.Players = {"Player-1-A"};
  f.Markers = {Marker{"Creature-0-1", "Boar", 8, Ms(10)}};
  f.MobDeaths = 1;
  f.BossHealthPct = 12.5;
  std::string json = ToJSON(f);
  EXPECT_EQ(json,
            R"({"index":3,"kind":"encounter","encounter_id":2902,"name":"Ulgrax \u003cthe \ufffd Devourer\u003e",)"
            R"("difficulty":16,"kill":true,"in_progress":false,"start":"2023-11-14T22:13:20Z",)"
            R"("end":"2023-11-14T22:13:21.5Z","start_line":10,"end_line":20,"start_offset":900,"end_offset":1900,)"
            R"("players":["Player-1-A"],"group":[],"markers":[{"guid":"Creature-0-1","name":"Boar","flag":8,)"
            R"("time":"2023-11-14T22:13:20.01Z"}],"mob_deaths":1,"group_kills":0,"deaths":0,"group_deaths":0,)"
            R"("boss_health_pct":12.5})");
  auto back = FightFromJSON(json);
  ASSERT_TRUE(back) << back.error().message();
  // The invalid byte was written as U+FFFD and cannot be recovered, so the expected name needs the
  // three UTF-8 bytes of that character before the comparison.
  f.Name = "Ulgrax <the \xef\xbf\xbd Devourer>";
  EXPECT_EQ(*back, f);

  // A nearly default record shows which keys are left out when empty and which stay: counts,
  // offsets, both lists and the times are written even at zero.
  Fight trash;
  trash.Name = "Trash";
  EXPECT_EQ(ToJSON(trash),
            R"({"index":0,"kind":"trash","name":"Trash","kill":false,"in_progress":false,)"
            R"("start":"0001-01-01T00:00:00Z","end":"0001-01-01T00:00:00Z","start_line":0,"end_line":0,)"
            R"("start_offset":0,"end_offset":0,"players":[],"group":[],"mob_deaths":0,"group_kills":0,)"
            R"("deaths":0,"group_deaths":0})");
  // Covers a string where a number belongs, a wrong element type, an object in place of a list, an
  // unreadable time, broken JSON and a document that is not an object.
  for (std::string_view bad : {R"({"index":"1"})", R"({"players":[1]})", R"({"markers":{}})", R"({"start":"x"})", "[", "1"}) {
    EXPECT_FALSE(FightFromJSON(bad)) << bad;
  }
}

TEST(State, RestoreNext) {
  // A next number of 0 is raised to 1, and a missing one takes the default of 1, so both start
  // numbering alike.
  for (std::string_view doc : {R"({"next":0})", R"({})"}) {
    auto st = StateFromJSON(doc);
    ASSERT_TRUE(st) << doc;
    Segmenter seg = Segmenter::Restore({}, *st);
    Log log;
    log.Hit(Ms(0));
    log.Hit(Ms(4000));
    auto f = Play(seg, log.events).closed;
    auto last = seg.Flush(log.EndOffset());
    ASSERT_TRUE(last) << doc;
    EXPECT_EQ(last->Index, 1) << doc;
  }
}

// Saving mid-way (through JSON) and continuing gives what an uninterrupted run gives.
TEST(State, RoundTripContinuesIdentically) {
  Log log;
  log.ZoneChange(Ms(0), 2657, "Palace");
  log.Hit(Ms(100));
  log.Hit(Ms(3500)).Dest.Raid = 0x8;
  log.Hit(Ms(20'000));
  log.Add(EK::kDeath, Ms(20'100)).Dest = {kBoar, "Boar", kHostile, 0};
  log.Start(Ms(21'000));
  log.Hit(Ms(22'000)).Source.Raid = 0x4;
  log.End(Ms(23'000), false);
  log.Aura(Ms(24'000));
  log.Aura(Ms(26'000));
  log.Hit(Ms(27'000));
  log.Hit(Ms(31'000));

  const Played whole = PlayAll(log);
  // Four fights open but the trash at 20 s lasts only 100 ms until the start event and is dropped.
  // The kept ones are trash, the encounter and the final trash.
  ASSERT_EQ(whole.closed.size(), 3u);
  // The cuts fall in each phase: before the first fight, within kept and dropped trash, in the
  // encounter, in its trailing window and between fights.
  for (size_t cut = 1; cut < log.events.size(); ++cut) {
    Segmenter first;
    Played a = Play(first, log.events, 0, cut);
    std::string saved = ToJSON(first.State());
    auto state = StateFromJSON(saved);
    ASSERT_TRUE(state) << saved;
    EXPECT_EQ(ToJSON(*state), saved);
    Segmenter second = Segmenter::Restore({}, *state);
    // The trailing window must survive the save. At cuts 8 and 9 the end event has been fed but
    // the window still runs, so both segmenters must report it.
    EXPECT_EQ(second.Ending(), first.Ending()) << cut;
    Played b = Play(second, log.events, cut);
    auto last = second.Flush(log.EndOffset());
    // Closed before the cut, then after it, then flushed: this is the closing order, the same as
    // in the uninterrupted run.
    std::vector<Fight> got = a.closed;
    got.insert(got.end(), b.closed.begin(), b.closed.end());
    if (last) got.push_back(*last);
    ASSERT_EQ(got.size(), whole.closed.size()) << cut;
    for (size_t i = 0; i < got.size(); ++i) {
      const Fight& want = whole.closed[i];
      // Nothing is open at cuts 1 and 10, so no working tables are lost there and each fight must
      // match in full.
      if (!first.Open()) {
        EXPECT_EQ(ToJSON(got[i]), ToJSON(want)) << cut;
        continue;
      }
      // A fight open at the save keeps its record, its lists and its counts so far, but not the working
      // tables behind them (who hit a mob last), so only what those do not decide must agree.
      EXPECT_EQ(got[i].Index, want.Index) << cut;
      EXPECT_EQ(got[i].Kind, want.Kind) << cut;
      EXPECT_EQ(got[i].StartLine, want.StartLine) << cut;
      EXPECT_EQ(got[i].EndLine, want.EndLine) << cut;
      EXPECT_EQ(got[i].EndOffset, want.EndOffset) << cut;
      EXPECT_EQ(got[i].End, want.End) << cut;
      EXPECT_EQ(got[i].Players, want.Players) << cut;
      EXPECT_EQ(got[i].Markers, want.Markers) << cut;
    }
  }
}

// The session saves its state without the open fight and replays that fight's lines; a saved
// trailing window must not close the replayed encounter before its own end event.
TEST(State, EndingWithoutOpenFightIsDropped) {
  State saved;
  saved.Next = 4;
  saved.Ending = true;
  saved.EndAt = Ms(2000);
  Segmenter seg = Segmenter::Restore({}, saved);
  EXPECT_FALSE(seg.Ending());
  EXPECT_FALSE(seg.State().Ending);
  Log log;
  log.Start(Ms(0));
  // This hit lies past the saved EndAt of 2 s, so a window carried over from the state would close
  // the encounter here.
  log.Hit(Ms(5000));
  Played r = Play(seg, log.events);
  EXPECT_TRUE(r.closed.empty());
  ASSERT_TRUE(seg.Open());
  EXPECT_EQ(seg.Open()->Index, 4);
}

TEST(Options, Normalized) {
  Options o;
  o.Gap = base::Duration::zero();
  // MinTrash and Trailing need a negative value to be replaced, since zero is a legal setting for
  // both. For Gap and FeignDeathWindow zero is already out of range.
  o.MinTrash = -base::kSecond;
  o.Trailing = -base::kSecond;
  o.CritterMaxHP = -1;
  o.FeignDeathSpells = {};
  o.FeignDeathWindow = base::Duration::zero();
  Options n = Normalized(o);
  EXPECT_EQ(n.Gap, std::chrono::seconds(5));
  EXPECT_EQ(n.MinTrash, std::chrono::seconds(3));
  EXPECT_EQ(n.Trailing, std::chrono::seconds(2));
  EXPECT_EQ(n.CritterMaxHP, 10);
  EXPECT_TRUE(n.FeignDeathSpells.empty());  // an empty list stays empty
  EXPECT_EQ(n.FeignDeathWindow, std::chrono::seconds(1));
  EXPECT_EQ(DefaultOptions().FeignDeathSpells, std::vector<int64_t>{5384});
}

}  // namespace
}  // namespace logs::engine::fight
