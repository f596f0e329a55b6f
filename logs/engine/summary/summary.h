// The per-fight summary: an Accumulator takes every event of one fight and builds the fight's Summary
// (damage, healing, deaths, auras, casts, resources, threat, taunts, roster, mechanics and phases) as
// often as asked, live while the fight is open and once more when it has closed.
//
//   summary::Accumulator acc(options);
//   acc.Start(fight.Start);
//   for (const auto& ev : events) acc.Add(ev);
//   summary::Summary s = acc.Snapshot(kEngineVersion, fight);   // s.JSON is the document
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace logs::engine::event {
struct Event;
}
namespace logs::engine::fight {
struct Fight;
}
namespace logs::engine::units {
class Registry;
struct Observed;
}
namespace logs::engine::mechanics {
struct Table;
}

namespace logs::engine::summary {

// Turns damage and healing into threat. The summary holds one in its options and reaches it only
// through this interface.
class ThreatModel {
 public:
  virtual ~ThreatModel() = default;
  // Whether the model knows its modifiers.
  virtual bool Complete() const = 0;
  // The threat of one damage event.
  virtual double Damage(const event::Event& ev) const = 0;
  // The threat of one heal.
  virtual double Healing(const event::Event& ev) const = 0;
  virtual std::string Version() const = 0;
};

// The engine's threat model: effective amounts times a per-spell multiplier, heals weighted by a
// coefficient. The zero value (no modifiers, coefficient 0 meaning 0.5) is what reports use.
class BaseThreat final : public ThreatModel {
 public:
  std::unordered_map<int64_t, double> Modifiers;
  double HealingCoefficient = 0;

  bool Complete() const override;
  double Damage(const event::Event& ev) const override;
  double Healing(const event::Event& ev) const override;
  std::string Version() const override;

  // The multiplier of a spell, 1 when it has none.
  double modifier(int64_t spell_id) const;
};

// Specialisation id to specialisation name.
using SpecNameTable = std::map<int64_t, std::string>;

// The accumulator's settings. A duration or count below 1 takes its default; an absent threat model
// is the zero BaseThreat. The registry, the name table and the mechanics table are optional.
struct Options {
  base::Duration Bucket = base::kSecond;                       // width of every series step
  base::Duration ActiveGap = std::chrono::milliseconds(1500);  // most one action adds to active time
  int64_t DeathHealWindow = 40;                                // recent heals kept per unit
  int64_t DeathWindow = 10;                                    // recent hits kept per unit
  base::Duration DeathRecapWindow = std::chrono::seconds(20);  // how far back a recap reaches
  base::Duration DeathAuraWindow = std::chrono::seconds(10);   // lost auras listed at a death
  const units::Registry* Registry = nullptr;                   // not owned; outlives the accumulator
  std::shared_ptr<const ThreatModel> Threat;
  const SpecNameTable* SpecNames = nullptr;  // not owned
  std::shared_ptr<const mechanics::Table> Mechanics;
  base::Duration EngagedWindow = std::chrono::seconds(10);  // enemies sharing healing threat
};

Options DefaultOptions();

// One player of a fight in the summary's "roster" list.
struct RosterRow {
  std::string GUID;
  std::string Name;
  std::string Class;
  std::string ClassSource;
  int64_t SpecID = 0;
  std::string Spec;
  std::string Role;
  int64_t ItemLevel = 0;
  std::string ItemLevelSource;
  int64_t ActiveMS = 0;
  double ActivityPct = 0;
  int64_t Deaths = 0;
  int64_t DamageDone = 0;
  int64_t HealingDone = 0;
  int64_t DamageTaken = 0;
  double DPS = 0;
  double HPS = 0;
  double DTPS = 0;

  void WriteJSON(base::json::Writer& w) const;
};

// The engine's own per-player number of an encounter fight, chosen by role.
struct MetricRow {
  std::string ReportID;
  int64_t FightIndex = 0;
  std::string PlayerGUID;
  std::string PlayerName;
  std::string Class;
  int64_t SpecID = 0;
  std::string Spec;
  std::string Role;
  std::string Metric;
  double Value = 0;
  int64_t ActiveMS = 0;
  int64_t ItemLevel = 0;
  int64_t DurationMS = 0;
  int64_t EncounterID = 0;
  int64_t Difficulty = 0;
  int64_t Size = 0;
  bool Kill = false;
  base::Time Date;
  std::string EngineVersion;

  void WriteJSON(base::json::Writer& w) const;
};

// What Snapshot builds: the header fields and roster rows as values, and the whole document as compact
// JSON (the "summary" part of a fight bundle and the body of a live snapshot).
struct Summary {
  std::string EngineVersion;
  int64_t FightIndex = 0;
  int64_t DurationMS = 0;
  int64_t EncounterID = 0;
  std::string EncounterName;  // only for encounter fights
  int64_t Difficulty = 0;
  bool Kill = false;
  std::vector<RosterRow> Roster;
  std::string JSON;
};

// The engine's metric rows of a fight from its finished summary: one per roster row for an encounter,
// none otherwise. Reads only its arguments.
std::vector<MetricRow> Metrics(std::string_view report_id, std::string_view version,
                               const fight::Fight& fight, const Summary& summary);

namespace internal {
struct State;
}

// Collects one fight. Unsynchronised: one task at a time, as the session that owns it.
class Accumulator {
 public:
  explicit Accumulator(Options options = DefaultOptions());
  ~Accumulator();
  Accumulator(Accumulator&&) noexcept;
  Accumulator& operator=(Accumulator&&) noexcept;

  // Sets the fight's start (and the latest time seen) to t.
  void Start(base::Time t);
  // Takes one event of the fight.
  void Add(const event::Event& ev);
  // The same for an event the options' registry has just observed, with the ids it gave the event's
  // units (its LastObserved() then): they are taken as the event's own rather than checked against
  // its GUIDs.
  void Add(const event::Event& ev, const units::Observed& ids);
  // The summary so far. For a fight still in progress this changes nothing, so live snapshots never
  // alter what the fight's final summary says; for a closed fight it first settles the melee swings
  // still waiting for their landed event.
  Summary Snapshot(std::string_view version, const fight::Fight& fight);
  std::vector<MetricRow> Metrics(std::string_view report_id, std::string_view version,
                                 const fight::Fight& fight, const Summary& summary) const {
    return summary::Metrics(report_id, version, fight, summary);
  }

 private:
  std::unique_ptr<internal::State> s_;
};

// The spelling of construction the session uses: New(options), then Start.
inline Accumulator New(Options options) { return Accumulator(std::move(options)); }

}  // namespace logs::engine::summary
