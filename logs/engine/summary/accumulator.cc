// The accumulator: the event intake with its melee-swing merge, the fixed order of the facets, and the
// summary document.
#include <algorithm>
#include <vector>

#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/summary/aura.h"
#include "logs/engine/summary/casts.h"
#include "logs/engine/summary/damage.h"
#include "logs/engine/summary/deaths.h"
#include "logs/engine/summary/facet.h"
#include "logs/engine/summary/mechanics_score.h"
#include "logs/engine/summary/phases.h"
#include "logs/engine/summary/resources.h"
#include "logs/engine/summary/roster.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/summary/threat.h"

namespace logs::engine::summary {

namespace internal {

// How long a melee swing waits for its landed event.
inline constexpr base::Duration kSwingHold = std::chrono::milliseconds(250);

struct State {
  explicit State(Options opt) : ctx(WithDefaults(std::move(opt))) {
    ctx.damage = &damage;
    ctx.casts = &casts;
    ctx.deaths = &deaths;
    ctx.mechanics = &mechanics;
    ctx.phases = &phases;
    ctx.threat = &threat;
    ctx.auras = &auras;
    ctx.resources = &resources;
    ctx.roster = &roster;
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // ids: the registry's ids of the event's units when the caller vouches for them, else null.
  void add(const event::Event& ev, const units::Observed* ids);
  void addNow(const event::Event& ev, const units::Observed* ids = nullptr);
  void addFacets(const event::Event& ev);
  void takeIn(const event::Event& ev);
  void noteTime(const event::Event& ev);
  void noteLevel(const event::Event& ev);
  void flushSwings(base::Time t);
  void flushSwingsAt(std::string_view dest);
  void flushAllSwings();
  void write(std::string_view version, const fight::Fight& fight, int64_t duration_ms, Summary& out) const;

  Context ctx;
  DamageFacet damage;
  CastFacet casts;
  DeathFacet deaths;
  MechanicsFacet mechanics;
  PhaseFacet phases;
  ThreatFacet threat;
  AuraFacet auras;
  ResourceFacet resources;
  RosterFacet roster;
  std::vector<event::Event> swings;  // held melee swings, oldest first
  size_t json_hint = 0;              // size of the last document, to size the next one's buffer
};

namespace {

bool isSwing(const event::Event& ev) { return ev.Kind == event::Kind::kDamage && ev.Name == "SWING_DAMAGE"; }

// Corrects a held swing, in place, by its landed event.
void landSwing(event::Event& swing, const event::Event& landed) {
  const int64_t swung = swing.Amount.V;
  if (landed.Amount.OK) swing.Amount = {landed.Amount.V, true};
  if (landed.Overkill.OK) swing.Overkill = {landed.Overkill.V, true};
  if (landed.Absorbed.OK) swing.Absorbed = {landed.Absorbed.V, true};
  if (landed.Amount.OK && landed.Amount.V == 0) {
    // The hit was swallowed whole: what the swing said it did was absorbed.
    swing.Absorbed = {std::max(swing.Absorbed.OK ? swing.Absorbed.V : 0, swung), true};
  }
  if (landed.Blocked.OK) swing.Blocked = landed.Blocked;
  if (landed.Resisted.OK) swing.Resisted = landed.Resisted;
}

}  // namespace

void State::noteTime(const event::Event& ev) {
  if (ctx.start.IsZero()) ctx.start = ev.Time;
  if (ev.Time > ctx.end) ctx.end = ev.Time;
}

[[gnu::always_inline]] inline void State::noteLevel(const event::Event& ev) {
  if (!ev.Adv.OK || ev.Adv.InfoGUID.empty()) return;
  const UnitId id = ctx.InfoId(ev);
  if (ctx.levels.size() <= id) ctx.levels.resize(size_t{id} + 1, 0);
  if (ev.Adv.Level > ctx.levels[id]) ctx.levels[id] = ev.Adv.Level;
}

[[gnu::always_inline]] inline void State::takeIn(const event::Event& ev) {
  noteTime(ev);
  ctx.NoteSpell(ev);
  damage.Add(ctx, ev);
  casts.Add(ctx, ev);
  deaths.NoteCreatureCast(ctx, ev);
  mechanics.NoteCast(ctx, ev);
  phases.Note(ctx, ev);
  threat.NoteTaunt(ctx, ev);
  auras.Add(ctx, ev);
  resources.Add(ctx, ev);
  deaths.Add(ctx, ev);
  noteLevel(ev);
  if (ev.Kind == event::Kind::kCombatantInfo && ev.Combatant) {
    ctx.combatants[ctx.Id(ev.Combatant->GUID)] = ev.Combatant;
    auras.Seed(ctx, ev);
  }
}

[[gnu::noinline]] void State::addFacets(const event::Event& ev) { takeIn(ev); }

[[gnu::always_inline]] inline void State::addNow(const event::Event& ev, const units::Observed* ids) {
  struct Intake {
    Context& ctx;
    ~Intake() { ctx.EndEvent(); }
  } intake{ctx};
  ctx.BeginEvent(ev, ids);
  addFacets(ev);
}

void State::flushSwings(base::Time t) {
  size_t n = 0;
  while (n < swings.size() && Elapsed(t, swings[n].Time) > kSwingHold) ++n;
  if (n == 0) return;
  // The facets never reach the held swings, so the due ones are taken in where they lie.
  for (size_t i = 0; i < n; ++i) addNow(swings[i]);
  swings.erase(swings.begin(), swings.begin() + static_cast<ptrdiff_t>(n));
}

void State::flushAllSwings() {
  std::vector<event::Event> due = std::move(swings);
  swings.clear();
  for (const auto& ev : due) addNow(ev);
}

void State::flushSwingsAt(std::string_view dest) {
  std::vector<event::Event> due;
  auto keep = swings.begin();
  for (auto it = swings.begin(); it != swings.end(); ++it) {
    if (it->Dest.GUID == dest) {
      due.push_back(std::move(*it));
    } else {
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  swings.erase(keep, swings.end());
  for (const auto& ev : due) addNow(ev);
}

void State::add(const event::Event& ev, const units::Observed* ids) {
  if (!ev.Supporter.empty()) return;
  // Swings are held oldest first: none is due while the oldest is not.
  if (!swings.empty() && Elapsed(ev.Time, swings.front().Time) > kSwingHold) flushSwings(ev.Time);
  if (isSwing(ev)) {
    noteTime(ev);
    swings.push_back(ev);
    return;
  }
  if (ev.Kind == event::Kind::kDamageLanded) {
    for (size_t i = swings.size(); i-- > 0;) {
      if (units::SameText(swings[i].Source.GUID, ev.Source.GUID) && units::SameText(swings[i].Dest.GUID, ev.Dest.GUID)) {
        // Taken in where it lies (the facets never reach the held swings), then let go.
        landSwing(swings[i], ev);
        addNow(swings[i]);
        swings.erase(swings.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
  } else if (ev.Kind == event::Kind::kDeath && !ev.Dest.GUID.empty()) {
    // A swing that killed must be in the tallies, and in the recap, before the death is recorded.
    flushSwingsAt(ev.Dest.GUID);
  }
  // The event's own intake, with the facets' calls in place (the held swings' intake calls them).
  struct Intake {
    Context& ctx;
    ~Intake() { ctx.EndEvent(); }
  } intake{ctx};
  ctx.BeginEvent(ev, ids);
  takeIn(ev);
}

void State::write(std::string_view version, const fight::Fight& fight, int64_t duration_ms,
                  Summary& out) const {
  out.EngineVersion = std::string(version);
  out.FightIndex = fight.Index;
  out.DurationMS = duration_ms;
  out.EncounterID = fight.EncounterID;
  out.EncounterName = fight.Kind == fight::Kind::kEncounter ? fight.Name : std::string();
  out.Difficulty = fight.Difficulty;
  out.Kill = fight.Kill;

  const std::vector<Death> death_rows = deaths.Rows(ctx);
  out.JSON.clear();
  if (json_hint != 0) {
    out.JSON.reserve(json_hint + json_hint / 8 + 256);
  } else {
    // The first document of the fight: room for about what the facets hold, so that it is not
    // copied over and over as it grows.
    out.JSON.reserve(4096 + damage.TextSizeHint() + DeathFacet::TextSizeHint(death_rows) + auras.TextSizeHint() +
                     casts.TextSizeHint() + resources.TextSizeHint() + threat.TextSizeHint() +
                     2000 * ctx.combatants.size());
  }
  base::json::Writer w(&out.JSON);
  w.BeginObject();
  w.Key("engine_version").String(out.EngineVersion);
  w.Key("fight_index").Int(out.FightIndex);
  w.Key("duration_ms").Int(out.DurationMS);
  if (out.EncounterID != 0) w.Key("encounter_id").Int(out.EncounterID);
  if (!out.EncounterName.empty()) w.Key("encounter_name").String(out.EncounterName);
  if (out.Difficulty != 0) w.Key("difficulty").Int(out.Difficulty);
  if (out.Kill) w.Key("kill").Bool(true);

  w.Key("damage_done");
  damage.WriteActors(ctx, Tally::kDamageDone, w);
  w.Key("damage_taken");
  damage.WriteActors(ctx, Tally::kDamageTaken, w);
  w.Key("healing");
  damage.WriteActors(ctx, Tally::kHealingDone, w);
  w.Key("healing_taken");
  damage.WriteActors(ctx, Tally::kHealingTaken, w);

  w.Key("deaths");
  DeathFacet::Write(w, death_rows);
  const std::vector<AuraTrack> aura_rows = auras.Rows(ctx);
  w.Key("auras");
  auras.Write(ctx, w, aura_rows);
  const std::vector<CastRow> cast_rows = casts.CastRows(ctx);
  w.Key("casts");
  CastFacet::WriteCasts(w, cast_rows);
  const std::vector<ExchangeRow> interrupts = casts.ExchangeRows(ctx, "interrupt");
  w.Key("interrupts");
  CastFacet::WriteExchanges(w, interrupts);
  const std::vector<ExchangeRow> dispels = casts.ExchangeRows(ctx, "dispel");
  w.Key("dispels");
  CastFacet::WriteExchanges(w, dispels);

  w.Key("resources");
  resources.Write(ctx, w);
  w.Key("threat");
  threat.WriteThreat(ctx, w);
  w.Key("threat_by_target");
  threat.WritePairs(ctx, w);
  w.Key("taunts");
  threat.WriteTaunts(ctx, w);
  w.Key("combatants");
  roster.WriteCombatants(ctx, w);

  out.Roster = roster.Rows(ctx, fight, death_rows, duration_ms);
  w.Key("roster");
  RosterFacet::Write(w, out.Roster);
  w.Key("mechanics");
  mechanics.WriteBlock(ctx, MechanicsInputs{death_rows, aura_rows, cast_rows, interrupts, dispels}, w);
  w.Key("phases");
  phases.Write(ctx, duration_ms, w);
  w.EndObject();
}

}  // namespace internal

Accumulator::Accumulator(Options options) : s_(std::make_unique<internal::State>(std::move(options))) {}
Accumulator::~Accumulator() = default;
Accumulator::Accumulator(Accumulator&&) noexcept = default;
Accumulator& Accumulator::operator=(Accumulator&&) noexcept = default;

void Accumulator::Start(base::Time t) {
  s_->ctx.start = t;
  s_->ctx.end = t;
}

void Accumulator::Add(const event::Event& ev) { s_->add(ev, nullptr); }
void Accumulator::Add(const event::Event& ev, const units::Observed& ids) { s_->add(ev, &ids); }

Summary Accumulator::Snapshot(std::string_view version, const fight::Fight& fight) {
  internal::State& s = *s_;
  const bool closed = !fight.InProgress;
  // Only the fight's last summary settles the swings still held: a live one leaves them waiting, so
  // whenever live snapshots happen to run, the final summary is the same.
  if (closed) s.flushAllSwings();

  base::Duration d = s.ctx.end.Sub(s.ctx.start);
  if (closed && fight.End > fight.Start) d = fight.End.Sub(fight.Start);
  const int64_t duration_ms = d < base::Duration(0) ? 0 : base::Milliseconds(d);

  Summary out;
  s.write(version, fight, duration_ms, out);
  s.json_hint = out.JSON.size();
  return out;
}

}  // namespace logs::engine::summary
