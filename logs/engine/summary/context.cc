#include <algorithm>

#include "logs/engine/summary/facet.h"

namespace logs::engine::summary::internal {

Options WithDefaults(Options opt) {
  const Options d;
  if (opt.Bucket < base::Duration(1)) opt.Bucket = d.Bucket;
  if (opt.ActiveGap < base::Duration(1)) opt.ActiveGap = d.ActiveGap;
  if (opt.DeathHealWindow < 1) opt.DeathHealWindow = d.DeathHealWindow;
  if (opt.DeathWindow < 1) opt.DeathWindow = d.DeathWindow;
  if (opt.DeathRecapWindow < base::Duration(1)) opt.DeathRecapWindow = d.DeathRecapWindow;
  if (opt.DeathAuraWindow < base::Duration(1)) opt.DeathAuraWindow = d.DeathAuraWindow;
  if (opt.EngagedWindow < base::Duration(1)) opt.EngagedWindow = d.EngagedWindow;
  if (!opt.Threat) opt.Threat = std::make_shared<BaseThreat>();
  return opt;
}

Context::Context(Options opt) : opt_(std::move(opt)) {
  series_limit_ = std::clamp<int64_t>(kSeriesSpan / opt_.Bucket, 1, kMaxSeriesBuckets);
}

UnitId Context::lookup(std::string_view guid) {
  auto it = ids_.find(guid);
  if (it != ids_.end()) return it->second;
  const auto id = static_cast<UnitId>(guids_.size());
  const std::string& stored = guids_.emplace_back(guid);
  ids_.emplace(stored, id);
  return id;
}

std::optional<UnitId> Context::Find(std::string_view guid) const {
  for (const LineUnit& u : line_) {
    if (u.guid == guid.data() && u.size == guid.size() && u.guid != nullptr && u.id != kNoId) return u.id;
  }
  auto it = ids_.find(guid);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::string_view Context::Name(std::string_view guid) const { return units::Name(opt_.Registry, guid); }

UnitId Context::Owner(UnitId id) {
  if (opt_.Registry == nullptr) return id;
  const std::string_view root = opt_.Registry->Owner(GUID(id));
  if (root == GUID(id)) return id;
  return Id(root);
}

const units::Unit* Context::Unit(std::string_view guid) const {
  return opt_.Registry == nullptr ? nullptr : opt_.Registry->Find(guid);
}

bool Context::IsPlayer(std::string_view guid) const {
  const units::Unit* u = Unit(guid);
  return u != nullptr && u->IsPlayer();
}

std::string_view Context::Class(std::string_view guid) const {
  const units::Unit* u = Unit(guid);
  return u == nullptr ? std::string_view() : std::string_view(u->Class);
}

int64_t Context::Ms(base::Time t) const {
  if (t < start) return 0;
  return base::Milliseconds(t.Sub(start));
}

int64_t Context::Bucket(base::Time t) const {
  if (t < start) return 0;
  return t.Sub(start) / opt_.Bucket;
}

void Context::NoteSpell(const event::Event& ev) {
  if (ev.Spell.ID == 0 || ev.Spell.Name.empty()) return;
  auto it = spell_names_.find(ev.Spell.ID);
  if (it == spell_names_.end()) {
    spell_names_.emplace(ev.Spell.ID, std::string(ev.Spell.Name));
  } else if (it->second != ev.Spell.Name) {
    it->second.assign(ev.Spell.Name);
  }
}

std::string_view Context::SpellName(int64_t id) const {
  auto it = spell_names_.find(id);
  return it == spell_names_.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace logs::engine::summary::internal
