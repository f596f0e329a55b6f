// The encounter's phases, from the mechanics table's phase triggers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "logs/engine/mechanics/mechanics.h"
#include "logs/engine/summary/facet.h"

namespace logs::engine::summary::internal {

// One detected phase of the fight.
struct Phase {
  std::string Name;
  int64_t StartMS = 0;
  int64_t EndMS = 0;
};

class PhaseFacet {
 public:
  // Fires every phase of the table, in table order, whose trigger this event meets; each fires once.
  void Note(Context& ctx, const event::Event& ev) {
    if (ctx.opt().Mechanics != nullptr) note(ctx, ev);
  }

  // "Phase 1" from 0, then every fired phase by its start; each ends where the next starts, the last at
  // the fight's duration. Empty without a table or when no phase fired.
  std::vector<Phase> Rows(const Context& ctx, int64_t duration_ms) const;
  // The "phases" rows as a JSON array.
  void Write(const Context& ctx, int64_t duration_ms, base::json::Writer& w) const;

  // Whether `ev` starts a phase with this trigger. `boss` is the table's encounter name, which a health
  // trigger compares with the display name of the unit the event's advanced block describes.
  static bool Fires(const Context& ctx, const mechanics::PhaseStart& starts, std::string_view boss,
                    const event::Event& ev);

 private:
  void note(Context& ctx, const event::Event& ev);

  struct Fired {
    base::Time at;
    bool fired = false;
  };
  std::vector<Fired> at_;  // by index in the table's phases
};

}  // namespace logs::engine::summary::internal
