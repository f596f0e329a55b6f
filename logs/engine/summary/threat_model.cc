/*
 * Works out base threat as an event's effective amount times a per-spell modifier, with a healing
 * coefficient on top for heals.
 */
#include "logs/engine/event/event.h"
#include "logs/engine/summary/summary.h"

namespace logs::engine::summary {

bool BaseThreat::Complete() const { return !Modifiers.empty(); }

double BaseThreat::modifier(int64_t spell_id) const {
  if (Modifiers.empty()) return 1.0;  // the reports' model: no hashing for every event
  auto it = Modifiers.find(spell_id);
  return it == Modifiers.end() ? 1.0 : it->second;
}

double BaseThreat::Damage(const event::Event& ev) const {
  return static_cast<double>(ev.Effective()) * modifier(ev.Spell.ID);
}

double BaseThreat::Healing(const event::Event& ev) const {
  // A coefficient of 0 means 0.5, so a heal of 1000 with 400 overheal makes 600 * 0.5 = 300.
  const double coefficient = HealingCoefficient == 0 ? 0.5 : HealingCoefficient;
  return static_cast<double>(ev.Effective()) * coefficient * modifier(ev.Spell.ID);
}

std::string BaseThreat::Version() const { return "base-1"; }

Options DefaultOptions() { return Options{}; }

}  // namespace logs::engine::summary
