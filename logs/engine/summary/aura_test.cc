/*
 * Checks the "auras" part of the summary from the outside: events go into an Accumulator, and the
 * tests read the JSON of its snapshot. The helpers build events for one target and one spell, so
 * they meet in a single track unless a test changes either. Sequences compares what a chain of
 * events does to a track, and the other tests cover the row's text and order, repeated snapshots,
 * late names, ignored events and auras from combatant info. Times are milliseconds from the
 * fight's start.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logs/engine/event/event.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/summary/test_util.h"

namespace logs::engine::summary {
namespace {

using testing::At;
using testing::Ev;
using testing::Kind;
using testing::U;
using Json = nlohmann::ordered_json;

// The units have no display name, so the rows are expected to show the GUID as target_name.
const U kTarget{"Player-1-A", "", 0x511};
const U kCaster{"Player-1-B", "", 0x511};
const U kOther{"Player-1-C", "", 0x511};
// '<' sorts before 'B' in byte order, so this unit comes before kCaster in an applier list
// whatever the order of events.
const U kOdd{"Player-1-<\"\xff", "", 0x511};  // to be escaped, and not UTF-8
const U kNobody{"", "", 0};

// The default stands for kAuraDose, the one other kind these tests pass.
std::string_view auraName(Kind k) {
  switch (k) {
    case Kind::kAuraApplied: return "SPELL_AURA_APPLIED";
    case Kind::kAuraRemoved: return "SPELL_AURA_REMOVED";
    case Kind::kAuraRefresh: return "SPELL_AURA_REFRESH";
    case Kind::kAuraBroken: return "SPELL_AURA_BROKEN";
    default: return "SPELL_AURA_APPLIED_DOSE";
  }
}

// Returned by value, so a test can change the target, spell or type of its own copy before adding
// it. A negative ms puts the event before the fight's start.
Ev aura(Kind k, int64_t ms, const U& from = kCaster) {
  Ev e(k, auraName(k), ms);
  e.From(from).To(kTarget).Spell(774, "Rejuvenation", 8);
  e->AuraType = "BUFF";
  return e;
}

// With nullopt the count is never set on the event, which is a different input from a count set to
// 0.
Ev dose(int64_t ms, std::optional<int64_t> stacks, const U& from = kCaster) {
  Ev e = aura(Kind::kAuraDose, ms, from);
  if (stacks) e.Stacks(*stacks);
  return e;
}

// With later events, a second snapshot is taken from the same accumulator and replaces the first.
// The first is still made, so a snapshot that changed a track would show in the result. The fight
// is made with an end of 60000, yet open auras are expected to last only to the latest event.
Json summarize(const std::vector<Ev>& events, std::vector<Ev> later = {}) {
  Accumulator acc;
  acc.Start(At(0));
  for (const Ev& e : events) acc.Add(e);
  Json doc = testing::Parse(acc.Snapshot("test", testing::MakeFight(0, 60000)));
  if (!later.empty()) {
    for (const Ev& e : later) acc.Add(e);
    doc = testing::Parse(acc.Snapshot("test", testing::MakeFight(0, 60000)));
  }
  return doc;
}

// The parts of a track that its events decide.
Json shape(const Json& row) {
  Json out;
  // The keys are copied in the order the expected texts use, since ordered_json keeps insertion
  // order. at() throws if the row lacks one of them.
  for (const char* key : {"applications", "max_stacks", "uptime_ms", "segments", "appliers"}) out[key] = row.at(key);
  return out;
}

// Each case stays on one target and one spell, so it must give exactly one row, even when its only
// event is a removal.
TEST(AuraTest, Sequences) {
  struct Case {
    const char* name;
    std::vector<Ev> events;
    const char* want;
  };
  // Two cases traced. A dose of 2 at 5000 on a new track first opens it with count 0 and closes it
  // at once, giving 5000 to 5000 shown as 1 stack; it then reopens with 2, and the removal at 6000
  // makes the uptime 0 + 1000. For the dose to 0, the segments last 1000, 500 and 500, which gives
  // 2000; the last one shows 1 stack while max_stacks stays 3.
  const std::vector<Case> cases = {
      {"applied then removed",
       {aura(Kind::kAuraApplied, 1000), aura(Kind::kAuraRemoved, 4000)},
       R"({"applications":1,"max_stacks":1,"uptime_ms":3000,
           "segments":[{"start_ms":1000,"end_ms":4000,"stacks":1,"source_guid":"Player-1-B"}],
           "appliers":["Player-1-B"]})"},
      {"apply on an open track changes nothing",
       {aura(Kind::kAuraApplied, 1000), aura(Kind::kAuraApplied, 2000, kOther), aura(Kind::kAuraRemoved, 4000)},
       R"({"applications":1,"max_stacks":1,"uptime_ms":3000,
           "segments":[{"start_ms":1000,"end_ms":4000,"stacks":1,"source_guid":"Player-1-B"}],
           "appliers":["Player-1-B","Player-1-C"]})"},
      {"refresh on a closed track opens it",
       {aura(Kind::kAuraRefresh, 1000), aura(Kind::kAuraRemoved, 2500)},
       R"({"applications":1,"max_stacks":1,"uptime_ms":1500,
           "segments":[{"start_ms":1000,"end_ms":2500,"stacks":1,"source_guid":"Player-1-B"}],
           "appliers":["Player-1-B"]})"},
      // Appliers taking turns are each listed once; a source GUID is escaped as any text is, and a
      // segment opened by a unit without a GUID names no source.
      {"appliers in turn, odd source texts",
       {aura(Kind::kAuraApplied, 1000, kOdd), aura(Kind::kAuraRefresh, 1500), aura(Kind::kAuraRefresh, 1600, kOdd),
        aura(Kind::kAuraRefresh, 1700), aura(Kind::kAuraRemoved, 2000), aura(Kind::kAuraApplied, 3000, kNobody),
        aura(Kind::kAuraRemoved, 4000, kNobody)},
       R"({"applications":2,"max_stacks":1,"uptime_ms":2000,
           "segments":[{"start_ms":1000,"end_ms":2000,"stacks":1,"source_guid":"Player-1-\u003c\"\ufffd"},
                       {"start_ms":3000,"end_ms":4000,"stacks":1}],
           "appliers":["Player-1-\u003c\"\ufffd","Player-1-B"]})"},
      {"removal without application",
       {aura(Kind::kAuraRemoved, 2000)},
       R"({"applications":0,"max_stacks":0,"uptime_ms":0,"segments":[],"appliers":["Player-1-B"]})"},
      {"removal by another unit",
       {aura(Kind::kAuraApplied, 1000), aura(Kind::kAuraBroken, 3000, kOther)},
       R"({"applications":1,"max_stacks":1,"uptime_ms":2000,
           "segments":[{"start_ms":1000,"end_ms":3000,"stacks":1,"source_guid":"Player-1-B"}],
           "appliers":["Player-1-B","Player-1-C"]})"},
      {"doses on an open track",
       {aura(Kind::kAuraApplied, 1000), dose(2000, 2), dose(3000, 3), aura(Kind::kAuraRemoved, 4000)},
       R"({"applications":1,"max_stacks":3,"uptime_ms":3000,
           "segments":[{"start_ms":1000,"end_ms":2000,"stacks":1,"source_guid":"Player-1-B"},
                       {"start_ms":2000,"end_ms":3000,"stacks":2,"source_guid":"Player-1-B"},
                       {"start_ms":3000,"end_ms":4000,"stacks":3,"source_guid":"Player-1-B"}],
           "appliers":["Player-1-B"]})"},
      {"dose on a closed track",
       {dose(5000, 2), aura(Kind::kAuraRemoved, 6000)},
       R"({"applications":1,"max_stacks":2,"uptime_ms":1000,
           "segments":[{"start_ms":5000,"end_ms":5000,"stacks":1,"source_guid":"Player-1-B"},
                       {"start_ms":5000,"end_ms":6000,"stacks":2,"source_guid":"Player-1-B"}],
           "appliers":["Player-1-B"]})"},
      {"dose without a stack count",
       {aura(Kind::kAuraApplied, 1000), dose(2000, std::nullopt), aura(Kind::kAuraRemoved, 3000)},
       R"({"applications":1,"max_stacks":1,"uptime_ms":2000,
           "segments":[{"start_ms":1000,"end_ms":2000,"stacks":1,"source_guid":"Player-1-B"},
                       {"start_ms":2000,"end_ms":3000,"stacks":1,"source_guid":"Player-1-B"}],
           "appliers":["Player-1-B"]})"},
      {"dose to 0 stacks shows 1",
       {aura(Kind::kAuraApplied, 1000), dose(2000, 3), dose(2500, 0), aura(Kind::kAuraRemoved, 3000)},
       R"({"applications":1,"max_stacks":3,"uptime_ms":2000,
           "segments":[{"start_ms":1000,"end_ms":2000,"stacks":1,"source_guid":"Player-1-B"},
                       {"start_ms":2000,"end_ms":2500,"stacks":3,"source_guid":"Player-1-B"},
                       {"start_ms":2500,"end_ms":3000,"stacks":1,"source_guid":"Player-1-B"}],
           "appliers":["Player-1-B"]})"},
      {"opened before the fight's start",
       {aura(Kind::kAuraApplied, -3000), aura(Kind::kAuraRemoved, 2000)},
       R"({"applications":1,"max_stacks":1,"uptime_ms":2000,
           "segments":[{"start_ms":0,"end_ms":2000,"stacks":1,"source_guid":"Player-1-B"}],
           "appliers":["Player-1-B"]})"},
      {"removal out of order never ends before the start",
       {aura(Kind::kAuraApplied, 3000), aura(Kind::kAuraRemoved, 2000)},
       R"({"applications":1,"max_stacks":1,"uptime_ms":0,
           "segments":[{"start_ms":3000,"end_ms":3000,"stacks":1,"source_guid":"Player-1-B"}],
           "appliers":["Player-1-B"]})"},
      {"environment is no applier",
       {aura(Kind::kAuraApplied, 1000, U{"0000000000000000", "", 0}), aura(Kind::kAuraRemoved, 2000, U{"", "", 0})},
       R"({"applications":1,"max_stacks":1,"uptime_ms":1000,
           "segments":[{"start_ms":1000,"end_ms":2000,"stacks":1,"source_guid":"0000000000000000"}],
           "appliers":[]})"},
  };
  for (const Case& c : cases) {
    // Names the case in the message of a failure inside this loop.
    SCOPED_TRACE(c.name);
    const Json doc = summarize(c.events);
    // Must be an ASSERT, as the next line reads row 0. A failure here ends the whole test, so the
    // remaining cases do not run.
    ASSERT_EQ(doc["auras"].size(), 1u);
    EXPECT_EQ(shape(doc["auras"][0]), Json::parse(c.want));
  }
}

// The events are added out of time order, at 1000, 4000, 600, 500 and 5000, so the row order can
// come only from the sort. "Creature" sorts before "Player", and on the player spell 17 comes
// before 774.
TEST(AuraTest, RowFormatAndOrder) {
  Ev other_target = aura(Kind::kAuraApplied, 500);
  other_target.To(U{"Creature-0-1-2-3-4-5-6", "", 0xa48});
  Ev second_spell = aura(Kind::kAuraApplied, 600);
  second_spell.Spell(17, "Power Word: Shield", 2);
  // The cast at 5000 touches no aura; it only moves the latest event on, which is where the open
  // tracks are shown to end.
  const Json doc = summarize({aura(Kind::kAuraApplied, 1000), aura(Kind::kAuraRemoved, 4000), second_spell,
                              other_target, Ev(Kind::kCastSuccess, "SPELL_CAST_SUCCESS", 5000).From(kCaster)});
  ASSERT_EQ(doc["auras"].size(), 3u);
  EXPECT_EQ(doc["auras"][0]["target_guid"], "Creature-0-1-2-3-4-5-6");
  EXPECT_EQ(doc["auras"][1]["spell_id"], 17);
  // Compares the text itself, which fixes the order of the fields and the compact layout. There is
  // no "seeded" key because it is written only when true.
  EXPECT_EQ(doc["auras"][2].dump(),
            R"({"target_guid":"Player-1-A","target_name":"Player-1-A","spell_id":774,"school":8,)"
            R"("name":"Rejuvenation","type":"BUFF","applications":1,"max_stacks":1,"uptime_ms":3000,)"
            R"("segments":[{"start_ms":1000,"end_ms":4000,"stacks":1,"source_guid":"Player-1-B"}],)"
            R"("appliers":["Player-1-B"]})");
  // Still up: the row lasts to the latest event and the track stays open.
  EXPECT_EQ(doc["auras"][1]["segments"].dump(), R"([{"start_ms":600,"end_ms":5000,"stacks":1,"source_guid":"Player-1-B"}])");
  // Open from 600 to the latest event at 5000.
  EXPECT_EQ(doc["auras"][1]["uptime_ms"], 4400);
}

// The first snapshot shows the aura lasting to 3000. Had it closed the track, the second would
// still end its first segment there; instead the same segment reaches 7000, with an uptime of 7000
// - 1000.
TEST(AuraTest, OpenTrackGrowsWithLaterSnapshots) {
  const Json doc = summarize({aura(Kind::kAuraApplied, 1000), Ev(Kind::kCastStart, "SPELL_CAST_START", 3000)},
                             {Ev(Kind::kCastStart, "SPELL_CAST_START", 7000)});
  EXPECT_EQ(doc["auras"][0]["segments"][0]["end_ms"], 7000);
  EXPECT_EQ(doc["auras"][0]["uptime_ms"], 6000);
}

// The track is made without name, school or type, and the removal brings all three. That event
// closes the track, so the texts are taken from any aura kind, not only from an application.
TEST(AuraTest, NamelessTrackTakesNameFromLaterEvent) {
  Ev nameless = aura(Kind::kAuraApplied, 1000);
  nameless.Spell(774, "", 0);
  nameless->AuraType = "";
  const Json doc = summarize({nameless, aura(Kind::kAuraRemoved, 2000)});
  EXPECT_EQ(doc["auras"][0]["name"], "Rejuvenation");
  EXPECT_EQ(doc["auras"][0]["school"], 8);
  EXPECT_EQ(doc["auras"][0]["type"], "BUFF");
}

// One event has no target GUID, the other has spell id 0. Neither may make a track, and the list
// must still be present as an empty array.
TEST(AuraTest, IgnoredEvents) {
  Ev no_dest = aura(Kind::kAuraApplied, 1000);
  no_dest.To(U{"", "", 0});
  Ev no_spell = aura(Kind::kAuraApplied, 1000);
  no_spell.Spell(0, "Rejuvenation", 8);
  EXPECT_EQ(summarize({no_dest, no_spell})["auras"], Json::array());
}

// The combatant is kTarget, the same unit aura() aims at, so seeded auras and aura events can meet
// in one track.
Ev combatantInfo(int64_t ms, std::vector<event::Aura> auras) {
  auto c = std::make_shared<event::Combatant>();
  c->GUID = std::string(kTarget.guid);
  c->Auras = std::move(auras);
  Ev e(Kind::kCombatantInfo, "COMBATANT_INFO", ms);
  e->Source.GUID = kTarget.guid;
  e->Combatant = std::move(c);
  return e;
}

// Four auras are listed at 1000: 774 is already tracked since 500, 1126 is new, 99 is new without
// a source, and spell id 0 is skipped. That leaves three rows, sorted by spell as 99, 774, 1126.
// The damage event at 3000 is the latest, so spell 99 is shown from 1000 to 3000.
TEST(AuraTest, Seeding) {
  // Names spell 1126 although it is no aura event and hits another unit: the fallback name is
  // looked up by spell alone.
  Ev named_later = Ev(Kind::kDamage, "SPELL_DAMAGE", 3000).From(kCaster).To(kOther).Spell(1126, "Mark of the Wild");
  const Json doc = summarize({aura(Kind::kAuraApplied, 500),
                              combatantInfo(1000, {{"Player-1-B", 774}, {"Player-1-C", 1126}, {"", 99}, {"x", 0}}),
                              named_later});
  ASSERT_EQ(doc["auras"].size(), 3u);
  // Already tracked: only marked.
  EXPECT_EQ(doc["auras"][1]["spell_id"], 774);
  // Still the one application of the aura event, as seeding does not count as another.
  EXPECT_EQ(doc["auras"][1]["applications"], 1);
  EXPECT_EQ(doc["auras"][1]["seeded"], true);
  EXPECT_EQ(doc["auras"][1]["segments"][0]["start_ms"], 500);
  // New: open since the combatant info, named by the fight's latest name of the spell.
  EXPECT_EQ(doc["auras"][0].dump(),
            R"({"target_guid":"Player-1-A","target_name":"Player-1-A","spell_id":99,"name":"Spell #99",)"
            R"("type":"BUFF","applications":0,"max_stacks":0,"uptime_ms":2000,)"
            R"("segments":[{"start_ms":1000,"end_ms":3000,"stacks":1}],"appliers":[],"seeded":true})");
  EXPECT_EQ(doc["auras"][2]["name"], "Mark of the Wild");
  EXPECT_EQ(doc["auras"][2]["appliers"], Json::parse(R"(["Player-1-C"])"));
  // Seeding sets no school, and a school of 0 is left out of the row.
  EXPECT_FALSE(doc["auras"][2].contains("school"));
}

}  // namespace
}  // namespace logs::engine::summary
