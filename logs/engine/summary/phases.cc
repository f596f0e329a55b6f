/*
 * Detects a fight's phase changes and turns them into intervals. note tests an event against the
 * table phases that have not fired yet and stores the time of a phase's first match in at_, which
 * is indexed like the table. Rows turns those times into milliseconds, sorts them and takes a
 * phase's end from the next start; Write prints the same rows. Both show what has fired so far, so
 * events have to be noted first.
 */
#include "logs/engine/summary/phases.h"

#include <algorithm>

#include "logs/engine/event/event.h"

namespace logs::engine::summary::internal {

bool PhaseFacet::Fires(const Context& ctx, const mechanics::PhaseStart& starts, std::string_view boss,
                       const event::Event& ev) {
  // A SpellID above 0 selects the spell trigger, and HealthPct is then ignored.
  if (starts.SpellID <= 0) {
    const event::Advanced& adv = ev.Adv;
    if (!adv.OK || adv.MaxHP <= 0 || adv.InfoGUID.empty()) return false;
    // The percentage exactly as double arithmetic gives it: 57 of 100 is 56.99999999999999.
    const double pct = static_cast<double>(adv.CurrentHP) / static_cast<double>(adv.MaxHP) * 100.0;
    // A NaN threshold fails this form of the test too. With a trigger at 65, 65 of 100 passes and
    // 651 of 1000 does not.
    if (!(starts.HealthPct >= pct)) return false;
    return ctx.Name(adv.InfoGUID) == boss;
  }
  if (ev.Spell.ID != starts.SpellID || ctx.IsPlayer(ev.Source.GUID)) return false;
  switch (starts.On) {
    case mechanics::SpellEvent::kCastStart:
      return ev.Kind == event::Kind::kCastStart;
    case mechanics::SpellEvent::kCastSuccess:
      return ev.Kind == event::Kind::kCastSuccess;
    case mechanics::SpellEvent::kAuraApplied:
      return ev.Kind == event::Kind::kAuraApplied;
    case mechanics::SpellEvent::kAuraRemoved:
      return ev.Kind == event::Kind::kAuraRemoved;
    case mechanics::SpellEvent::kNone:
      return false;
  }
  return false;
}

void PhaseFacet::note(Context& ctx, const event::Event& ev) {
  const mechanics::Table* table = ctx.opt().Mechanics.get();
  if (table == nullptr || table->Phases.empty()) return;
  if (at_.size() != table->Phases.size()) at_.resize(table->Phases.size());
  for (size_t i = 0; i < table->Phases.size(); ++i) {
    if (at_[i].fired) continue;
    if (Fires(ctx, table->Phases[i].Starts, table->Name, ev)) at_[i] = Fired{.at = ev.Time, .fired = true};
  }
}

std::vector<Phase> PhaseFacet::Rows(const Context& ctx, int64_t duration_ms) const {
  std::vector<Phase> rows;
  const mechanics::Table* table = ctx.opt().Mechanics.get();
  if (table == nullptr) return rows;
  rows.push_back(Phase{.Name = "Phase 1", .StartMS = 0});
  for (size_t i = 0; i < at_.size() && i < table->Phases.size(); ++i) {
    if (at_[i].fired) rows.push_back(Phase{.Name = table->Phases[i].Name, .StartMS = ctx.Ms(at_[i].at)});
  }
  if (rows.size() == 1) return {};
  // Stable sorting keeps table order for equal starts, with Phase 1 ahead of a phase that fired at
  // 0.
  std::stable_sort(rows.begin(), rows.end(), [](const Phase& a, const Phase& b) { return a.StartMS < b.StartMS; });
  for (size_t i = 0; i < rows.size(); ++i) {
    const int64_t end = i + 1 < rows.size() ? rows[i + 1].StartMS : duration_ms;
    // The clamp prevents a negative length: a last start of 50000 in a fight of 20000 ends at
    // 50000.
    rows[i].EndMS = std::max(end, rows[i].StartMS);
  }
  return rows;
}

void PhaseFacet::Write(const Context& ctx, int64_t duration_ms, base::json::Writer& w) const {
  w.BeginArray();
  for (const Phase& p : Rows(ctx, duration_ms)) {
    w.BeginObject();
    w.Key("name").String(p.Name);
    w.Key("start_ms").Int(p.StartMS);
    w.Key("end_ms").Int(p.EndMS);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace logs::engine::summary::internal
