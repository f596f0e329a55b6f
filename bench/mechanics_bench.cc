// Encounter mechanics: loading a built-in table, and what scoring against a table adds to the
// accumulator's intake of a busy encounter.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "logs/engine/event/event.h"
#include "logs/engine/mechanics/mechanics.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/units/units.h"

namespace {

namespace ev = logs::engine::event;
namespace mechanics = logs::engine::mechanics;
namespace summary = logs::engine::summary;
namespace units = logs::engine::units;

base::Time at(int64_t ms) { return base::Time::FromUnixNanos(int64_t{1714593600} * 1'000'000'000 + ms * 1'000'000); }

void BM_Load(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<mechanics::Table> t = mechanics::Load(2360);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Load);

void BM_CheckBuiltins(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mechanics::CheckBuiltins());
}
BENCHMARK(BM_CheckBuiltins)->Unit(benchmark::kMicrosecond);

struct Encounter {
  std::vector<std::string> players;
  std::string boss = "Creature-0-3770-658-65522-164567-00012B19";
  std::vector<ev::Event> events;
  units::Registry reg;
};

// 20 players against the boss of encounter 2360 for a minute: per 100 ms every player hits the boss
// (with an advanced block of its health), the boss hits a player with the drain's tick, and every 3 s
// it begins the drain, which is interrupted every other time.
Encounter makeEncounter() {
  Encounter s;
  for (int i = 0; i < 20; ++i) s.players.push_back("Player-1084-0A" + std::to_string(100000 + i));
  for (int64_t t = 0; t < 600; ++t) {
    const int64_t ms = t * 100;
    for (size_t p = 0; p < s.players.size(); ++p) {
      ev::Event e;
      e.Time = at(ms + static_cast<int64_t>(p));
      e.Kind = ev::Kind::kDamage;
      e.Name = "SPELL_DAMAGE";
      e.Source = {s.players[p], "Player", 0x512, 0};
      e.Dest = {s.boss, "Kryxis the Voracious", 0xa48, 0};
      e.Spell = {static_cast<int64_t>(1000 + p % 7), "Spell", 4};
      e.Adv = {.OK = true, .InfoGUID = s.boss, .CurrentHP = 1'000'000 - t * 1000, .MaxHP = 1'000'000};
      e.Amount = {5000, true};
      s.events.push_back(e);
    }
    ev::Event tick;
    tick.Time = at(ms + 50);
    tick.Kind = ev::Kind::kDamage;
    tick.Name = "SPELL_PERIODIC_DAMAGE";
    tick.Source = {s.boss, "Kryxis the Voracious", 0xa48, 0};
    tick.Dest = {s.players[t % s.players.size()], "Player", 0x512, 0};
    tick.Spell = {319655, "Hungering Drain", 32};
    tick.Amount = {2000, true};
    s.events.push_back(tick);
    if (t % 30 == 0) {
      ev::Event cast = tick;
      cast.Time = at(ms + 60);
      cast.Kind = ev::Kind::kCastStart;
      cast.Name = "SPELL_CAST_START";
      cast.Dest = {};
      cast.Spell = {319654, "Hungering Drain", 32};
      cast.Amount = {};
      s.events.push_back(cast);
      if (t % 60 == 0) {
        ev::Event kick;
        kick.Time = at(ms + 900);
        kick.Kind = ev::Kind::kInterrupt;
        kick.Name = "SPELL_INTERRUPT";
        kick.Source = {s.players[0], "Player", 0x512, 0};
        kick.Dest = {s.boss, "Kryxis the Voracious", 0xa48, 0};
        kick.Spell = {1766, "Kick", 1};
        kick.ExtraSpell = {319654, "Hungering Drain", 32};
        s.events.push_back(kick);
      }
    }
  }
  for (const auto& e : s.events) s.reg.Observe(e);
  return s;
}

// Arg 0: no table (a fight summarised without mechanics); arg 1: scored against the built-in table.
void BM_AddWithTable(benchmark::State& state) {
  Encounter s = makeEncounter();
  summary::Options opt;
  opt.Registry = &s.reg;
  if (state.range(0) != 0) opt.Mechanics = std::make_shared<const mechanics::Table>(*mechanics::Load(2360));
  for (auto _ : state) {
    summary::Accumulator acc(opt);
    acc.Start(at(0));
    for (const auto& e : s.events) acc.Add(e);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.events.size()));
}
BENCHMARK(BM_AddWithTable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
