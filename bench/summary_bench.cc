// The summary accumulator: events taken per second, and the cost of one snapshot of a busy fight.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/testdata.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/units/units.h"

namespace {

namespace ev = logs::engine::event;
namespace summary = logs::engine::summary;
namespace units = logs::engine::units;

// The time `ms` milliseconds after one fixed start: at(0) is the start itself and at(30) is
// 30,000,000 ns later. The first factor is an int64_t, so the nanosecond product is computed in 64
// bits.
base::Time at(int64_t ms) {
  return base::Time::FromUnixNanos(int64_t{1714593600} * 1'000'000'000 + ms * 1'000'000);
}

// A generated fight and the registry that has observed its events. The benchmarks hand &reg to the
// accumulator's options, so the Synthetic has to live as long as the accumulator.
struct Synthetic {
  std::vector<std::string> players, mobs;
  std::vector<ev::Event> events;
  units::Registry reg;
};

// A raid of 20 against 30 mobs for `seconds`: per 100 ms each player casts a spell at a mob, a mob
// swings at a player (with its landed event), a healer heals and a shield absorbs.
Synthetic makeFight(int seconds) {
  Synthetic s;
  for (int i = 0; i < 20; ++i) s.players.push_back("Player-1084-0A" + std::to_string(100000 + i));
  for (int i = 0; i < 30; ++i)
    s.mobs.push_back("Creature-0-3770-658-65522-2525" + std::to_string(10 + i) + "-00012B19");
  // Ten steps a second, each adding 20 player hits and 4 other events: 60 seconds give 600 steps
  // and 14,400 events.
  const int64_t steps = int64_t{seconds} * 10;
  for (int64_t t = 0; t < steps; ++t) {
    const int64_t ms = t * 100;
    for (size_t p = 0; p < s.players.size(); ++p) {
      ev::Event e;
      // Player p hits at p ms into the step, so the hits fill 0 to 19 ms. The swing, landed, heal
      // and absorb events follow at 30, 40, 50 and 60 ms, which keeps the whole list in time
      // order.
      e.Time = at(ms + static_cast<int64_t>(p));
      e.Kind = ev::Kind::kDamage;
      e.Name = "SPELL_DAMAGE";
      e.Source = {s.players[p], "Player", 0x512, 0};
      // The targets shift by one mob a step, so every player reaches every mob: at t = 0 player 19
      // hits mob 19, at t = 11 it wraps round to mob 0.
      const std::string& mob = s.mobs[(t + p) % s.mobs.size()];
      e.Dest = {mob, "Mob", 0xa48, 0};
      e.Spell = {static_cast<int64_t>(1000 + p % 7), "Spell", 4};
      e.Adv = {.OK = true,
               .InfoGUID = s.players[p],
               .OwnerGUID = "0000000000000000",
               .CurrentHP = 1000,
               .MaxHP = 1000,
               .Level = 90};
      e.Amount = {5000 + static_cast<int64_t>(p), true};
      e.Overkill = {-1, true};
      // Players 0, 3, 6 and so on up to 18 always crit: 7 of the 20 hits in a step.
      e.Critical = {p % 3 == 0, true};
      s.events.push_back(e);
    }
    // One mob and one victim serve all four remaining events of the step. With 30 mobs and 20
    // players the pairs repeat after 60 steps, or 6 seconds.
    const std::string& mob = s.mobs[t % s.mobs.size()];
    const std::string& victim = s.players[t % s.players.size()];
    ev::Event swing;
    swing.Time = at(ms + 30);
    swing.Kind = ev::Kind::kDamage;
    swing.Name = "SWING_DAMAGE";
    swing.Source = {mob, "Mob", 0xa48, 0};
    swing.Dest = {victim, "Player", 0x512, 0};
    swing.Amount = {9000, true};
    s.events.push_back(swing);
    // Copied from the swing so that both name the same attacker and victim; only the time, kind,
    // name and amount change.
    ev::Event landed = swing;
    landed.Time = at(ms + 40);
    landed.Kind = ev::Kind::kDamageLanded;
    landed.Name = "SWING_DAMAGE_LANDED";
    landed.Amount = {8500, true};
    s.events.push_back(landed);
    ev::Event heal;
    heal.Time = at(ms + 50);
    heal.Kind = ev::Kind::kHeal;
    heal.Name = t % 2 ? "SPELL_PERIODIC_HEAL" : "SPELL_HEAL";
    heal.Source = {s.players[0], "Healer", 0x512, 0};
    heal.Dest = {victim, "Player", 0x512, 0};
    heal.Spell = {2061, "Flash Heal", 2};
    heal.Amount = {7000, true};
    heal.Overheal = {1000, true};
    s.events.push_back(heal);
    ev::Event absorb;
    absorb.Time = at(ms + 60);
    absorb.Kind = ev::Kind::kAbsorbed;
    absorb.Name = "SPELL_ABSORBED";
    absorb.Source = {mob, "Mob", 0xa48, 0};
    absorb.Dest = {victim, "Player", 0x512, 0};
    // The source of an absorb is the attacking mob, so the unit whose shield took the damage goes
    // in ExtraUnit and its spell in ExtraSpell.
    absorb.ExtraUnit = {s.players[1], "Priest", 0x512, 0};
    absorb.ExtraSpell = {17, "Power Word: Shield", 2};
    absorb.Amount = {3000, true};
    s.events.push_back(absorb);
  }
  // The registry sees the complete fight here, before any timed loop, so its cost stays out of the
  // accumulator's figures.
  for (const auto& e : s.events) s.reg.Observe(e);
  return s;
}

logs::engine::fight::Fight fightOf(int64_t end_ms, bool in_progress) {
  logs::engine::fight::Fight f;
  f.Index = 1;
  f.Name = "Trash";
  f.Start = at(0);
  f.End = at(end_ms);
  f.InProgress = in_progress;
  return f;
}

// Every iteration builds a fresh accumulator, as one kept across iterations would go on growing.
// Its construction and destruction are therefore timed along with the adds.
void BM_AccumulatorAdd(benchmark::State& state) {
  Synthetic s = makeFight(60);
  summary::Options opt;
  opt.Registry = &s.reg;
  for (auto _ : state) {
    summary::Accumulator acc(opt);
    acc.Start(at(0));
    for (const auto& e : s.events) acc.Add(e);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.events.size()));
}
BENCHMARK(BM_AccumulatorAdd)->Unit(benchmark::kMillisecond);

// The accumulator is filled once, before the loop, and each iteration takes another snapshot of
// that same state. The argument is the fight's length in seconds: 60 means 14,400 events behind
// the snapshot, 600 means 144,000.
void BM_Snapshot(benchmark::State& state) {
  Synthetic s = makeFight(static_cast<int>(state.range(0)));
  summary::Options opt;
  opt.Registry = &s.reg;
  summary::Accumulator acc(opt);
  acc.Start(at(0));
  for (const auto& e : s.events) acc.Add(e);
  // For 60 seconds the fight ends at 60,000 ms, just after the last event at 59,960 ms.
  const auto f = fightOf(state.range(0) * 1000, true);
  size_t bytes = 0;
  for (auto _ : state) {
    summary::Summary out = acc.Snapshot("0.6.5", f);
    bytes = out.JSON.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Snapshot)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond);

// The raid log of the test data (two boss fights and their trash): every fight's events through a fresh
// accumulator and its final snapshot. Decoding is done once, outside the timing.
void BM_RealRaidLog(benchmark::State& state) {
  const auto dir = base::testing::RealLogsDir();
  const auto path = dir ? *dir / "toreole_v20_11.0.0_aberrus_2bosses.txt" : std::filesystem::path();
  // `dir` is tested first: without it the path is empty and there is nothing to look up.
  if (!dir || !std::filesystem::exists(path)) {
    state.SkipWithError("no real logs");
    return;
  }
  const std::string text = base::testing::ReadFile(path);
  std::vector<logs::engine::lexer::Line> lines;
  logs::engine::lexer::Lexer lx;
  auto keep = [&](logs::engine::lexer::Line&& l) -> base::Status {
    lines.push_back(std::move(l));
    return base::Ok();
  };
  (void)lx.Feed(text, 0, keep);
  (void)lx.Flush(keep);
  const auto lay = logs::engine::layout::RetailV16();
  ev::Decoder dec(lay, at(0));
  units::Registry reg(units::Options{units::ClassBySpecID()});
  logs::engine::fight::Segmenter seg;
  struct Cut {
    logs::engine::fight::Fight fight;
    std::vector<ev::Event> events;
  };
  // `open` gathers the events of the fight under way; a closed fight takes them over into `cuts`.
  std::vector<Cut> cuts;
  std::vector<ev::Event> open;
  int64_t total = 0;
  for (const auto& line : lines) {
    ev::Event e = dec.Decode(line);
    reg.Observe(e);
    auto fed = seg.Feed(e);
    // The order of these four steps decides which fight gets the event. One that belongs to the
    // closing fight is added before the list is moved out; one taken by the current fight is added
    // after the clear, so it opens the new list. The clear is needed after the move too, since a
    // moved-from vector has no promised content.
    if (fed.TookClosed) open.push_back(e);
    if (fed.Closed) cuts.push_back({*fed.Closed, std::move(open)});
    if (fed.Closed || fed.Dropped) open.clear();
    if (fed.Took != nullptr) open.push_back(e);
  }
  // A fight still open when the log ends is closed here and keeps its events.
  if (auto last = seg.Flush(static_cast<int64_t>(text.size()))) cuts.push_back({*last, std::move(open)});
  for (const auto& c : cuts) total += static_cast<int64_t>(c.events.size());
  summary::Options opt;
  opt.Registry = &reg;
  opt.SpecNames = &units::SpecNameByID();
  // Unlike the synthetic benchmarks, one iteration covers adding and snapshot together, for every
  // fight in turn.
  for (auto _ : state) {
    for (const auto& c : cuts) {
      summary::Accumulator acc(opt);
      acc.Start(c.fight.Start);
      for (const auto& e : c.events) acc.Add(e);
      benchmark::DoNotOptimize(acc.Snapshot("0.6.5", c.fight));
    }
  }
  // Only events that ended up in a fight are counted; those outside one are never added.
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["fights"] = static_cast<double>(cuts.size());
}
BENCHMARK(BM_RealRaidLog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
