/*
 * Checks resource totals and series as they appear in the summary's JSON. sample and energize
 * build events at millisecond offsets from a fixed start; resources feeds them in the given order
 * to a fresh accumulator and returns the resources array of its snapshot. The tests share no
 * state, so an expected value follows from the events of its own case.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/summary/summary.h"

namespace logs::engine::summary {
namespace {

using event::Kind;
using nlohmann::ordered_json;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr int64_t kMana = 0;
constexpr int64_t kRage = 1;

base::Time at(int64_t ms) { return base::Time::FromUnixNanos(kT0 + ms * 1'000'000); }

// An event carrying an advanced-logging sample of `guid`.
event::Event sample(int64_t ms, int64_t cur, int64_t max = 100, int64_t cost = 0,
                    std::string_view guid = "Player-1", int64_t power = kMana) {
  // The defaults describe a mana sample for Player-1 with a maximum of 100 and no cost, so cases
  // spell out what differs.
  event::Event e;
  e.Kind = Kind::kCastSuccess;
  e.Name = "SPELL_CAST_SUCCESS";
  e.Time = at(ms);
  e.Source = {guid, "Mage", 0x511, 0};
  e.Adv.OK = true;
  e.Adv.InfoGUID = guid;
  e.Adv.PowerType = power;
  e.Adv.CurrentPower = cur;
  e.Adv.MaxPower = max;
  e.Adv.PowerCost = cost;
  return e;
}

// Sets no advanced sample, so the event adds to gained, wasted and max but leaves series, spent
// and zero time alone.
event::Event energize(int64_t ms, std::string_view dest, int64_t amount, int64_t over, int64_t power,
                      int64_t max) {
  event::Event e;
  e.Kind = Kind::kEnergize;
  e.Name = "SPELL_ENERGIZE";
  e.Time = at(ms);
  e.Source = {"Player-2", "Priest", 0x511, 0};
  e.Dest = {dest, "", 0x511, 0};
  e.Amount = {amount, true};
  e.OverEnergize = {over, true};
  e.PowerType = {power, true};
  e.MaxPower = {max, true};
  return e;
}

// ordered_json keeps the members in document order, which the dump comparison in KeysAndOrder
// needs.
ordered_json resources(const std::vector<event::Event>& events) {
  Accumulator acc(DefaultOptions());
  acc.Start(at(0));
  for (const auto& e : events) acc.Add(e);
  fight::Fight f;
  f.InProgress = true;
  return ordered_json::parse(acc.Snapshot("test", f).JSON)["resources"];
}

// Expected numbers assume one-second buckets: samples at 500 and 3200 ms fall in buckets 0 and 3,
// and 1 and 2 repeat the 10. In the energize-only case 30 and 20 make 50 gained, the surplus of -3
// counts as 0 so wasted is 5, and the larger maximum, 120, is kept.
TEST(ResourcesTest, Tracks) {
  struct Case {
    std::string_view name;
    std::vector<event::Event> events;
    std::vector<int64_t> series;
    int64_t gained, spent, zero_ms, max, at_max_ms, wasted;
  };
  // clang-format off
  const Case cases[] = {
      // The drop between samples and the logged cost both count.
      {"drop and cost", {sample(0, 100), sample(500, 80, 100, 20)}, {80}, 0, 40, 0, 100, 0, 0},
      {"time at zero", {sample(1000, 0), sample(3500, 0)}, {0, 0, 0, 0}, 0, 0, 2500, 100, 0, 0},
      {"skipped buckets carry the value", {sample(500, 10), sample(3200, 40)}, {10, 10, 10, 40},
       0, 0, 0, 100, 0, 0},
      {"buckets before the first sample", {sample(2100, 30)}, {0, 0, 30}, 0, 0, 0, 100, 0, 0},
      {"last sample of a bucket counts", {sample(100, 50), sample(900, 70)}, {70}, 0, 0, 0, 100, 0, 0},
      {"time at max", {sample(0, 100), sample(1000, 90), sample(2000, 100)}, {100, 90, 100},
       0, 10, 0, 100, 2000, 0},
      {"energize only",
       {energize(0, "Player-1", 30, 5, kMana, 100), energize(10, "Player-1", 20, -3, kMana, 120)},
       {}, 50, 0, 0, 120, 0, 5},
      {"no max, no time at max", {sample(0, 0, 0), sample(1000, 0, 0)}, {0, 0}, 0, 0, 1000, 0, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ordered_json rows = resources(c.events);
    ASSERT_EQ(rows.size(), 1u);
    const ordered_json& r = rows[0];
    EXPECT_EQ(r["guid"], "Player-1");
    EXPECT_EQ(r["power_type"], kMana);
    EXPECT_EQ(r["series"].get<std::vector<int64_t>>(), c.series);
    EXPECT_EQ(r["gained"], c.gained);
    EXPECT_EQ(r["spent"], c.spent);
    EXPECT_EQ(r["zero_ms"], c.zero_ms);
    EXPECT_EQ(r["max"], c.max);
    EXPECT_EQ(r["at_max_ms"], c.at_max_ms);
    EXPECT_EQ(r["wasted"], c.wasted);
  }
}

TEST(ResourcesTest, KeysAndOrder) {
  // One event for two tracks: its energize part feeds rage, and the sample added below feeds mana.
  event::Event both = energize(0, "Player-1", 10, 0, kRage, 100);
  both.Adv.OK = true;
  both.Adv.InfoGUID = "Player-1";
  both.Adv.PowerType = kMana;
  both.Adv.CurrentPower = 50;
  both.Adv.MaxPower = 200;
  const ordered_json rows = resources({
      both,
      energize(0, "0000000000000000", 10, 0, kMana, 100),
      energize(0, "", 10, 0, kMana, 100),
      sample(0, 10, 100, 0, "0000000000000000"),
      sample(0, 10, 100, 0, ""),
      sample(0, 10, 100, 0, "Creature-9"),
  });
  // One event may feed two tracks; the all-zero and the empty GUID make none.
  ASSERT_EQ(rows.size(), 3u);
  // Rows are sorted by GUID first, then by power type as a number, so mana, 0, precedes rage, 1.
  EXPECT_EQ(rows[0]["guid"], "Creature-9");
  EXPECT_EQ(rows[1]["guid"], "Player-1");
  EXPECT_EQ(rows[1]["power_type"], kMana);
  EXPECT_EQ(rows[1]["max"], 200);
  EXPECT_EQ(rows[2]["power_type"], kRage);
  EXPECT_EQ(rows[2]["gained"], 10);
  EXPECT_EQ(rows[2].dump(),
            R"({"guid":"Player-1","name":"Player-1","power_type":1,"series":[],"gained":10,"spent":0,)"
            R"("zero_ms":0,"max":100,"at_max_ms":0,"wasted":0})");
}

TEST(ResourcesTest, SeriesStaysBounded) {
  // A sample stamped weeks after the fight's start must not grow the series to match; it still counts
  // in the totals.
  const int64_t weeks = int64_t{21} * 24 * 3600 * 1000;
  // The second sample drops from 100 to 40 and adds 60 to spent; the third repeats 40 and adds
  // nothing. Neither reaches the series.
  const ordered_json rows = resources({sample(0, 100), sample(weeks, 40), sample(weeks + 1000, 40)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["series"].get<std::vector<int64_t>>(), std::vector<int64_t>{100});
  EXPECT_EQ(rows[0]["spent"], 60);
}

TEST(ResourcesTest, HugeValuesSaturate) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  // The second sample's drop, big minus -big, already saturates spent, and the costs must not wrap
  // it. The third rises from -big to 0, so it adds its cost alone. Both energize events carry big,
  // so gained and wasted must stop at the limit.
  const ordered_json rows =
      resources({sample(0, big), sample(1, -big, 0, big), sample(2, 0, 0, big),
                 energize(3, "Player-1", big, big, kMana, 0), energize(4, "Player-1", big, big, kMana, 0)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["spent"], big);
  EXPECT_EQ(rows[0]["gained"], big);
  EXPECT_EQ(rows[0]["wasted"], big);
}

}  // namespace
}  // namespace logs::engine::summary
