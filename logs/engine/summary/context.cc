/*
 * Gives each GUID a small dense id and answers questions about units, spells and times from
 * caches. lookup hands out the ids through an open-addressed hash table, and the per-unit vectors
 * are indexed by the same id. Names and owners come from the units registry and are fetched again
 * when its generation or size shows that the answer may have changed. Spell names and GUID kinds
 * are kept once known, and the last time converted is remembered together with the start it was
 * measured from.
 */
#include <algorithm>

#include "logs/engine/summary/facet.h"

namespace logs::engine::summary::internal {

Options WithDefaults(Options opt) {
  const Options d;
  // The Context constructor and refreshSince both divide by the bucket, so a zero must be replaced
  // before the options reach them.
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
  const uint64_t h = HashText(guid);
  // The low bits of the hash pick the slot and the high half is stored as a tag, so different
  // GUIDs met while probing are mostly told apart without comparing their texts.
  const auto top = static_cast<uint32_t>(h >> 32);
  if (!id_slots_.empty()) {
    const size_t mask = id_slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const IdSlot& s = id_slots_[i];
      if (s.id1 == 0) break;
      if (s.hash == top && units::SameText(views_[s.id1 - 1], guid)) return s.id1 - 1;
    }
  }
  // At most half the slots are filled, so a probe is sure to meet an empty one and stop. With 64
  // slots, the 33rd GUID makes 33 * 2 = 66 and doubles the table.
  if ((guids_.size() + 1) * 2 > id_slots_.size()) growIds();
  const auto id = static_cast<UnitId>(guids_.size());
  views_.push_back(guids_.emplace_back(guid));
  valid_.push_back(units::ValidGUID(guid) ? 1 : 0);
  ascii_.push_back(std::all_of(guid.begin(), guid.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })
                       ? 1
                       : 0);
  known_.emplace_back();
  // Mask and slot are worked out again, as growIds may have replaced the table since the search
  // above.
  const size_t mask = id_slots_.size() - 1;
  size_t i = h & mask;
  while (id_slots_[i].id1 != 0) i = (i + 1) & mask;
  // The id is stored plus one, so that 0 can mean an empty slot.
  id_slots_[i] = IdSlot{id + 1, top};
  return id;
}

UnitId Context::resolveSlow(size_t i) {
  const LineUnit& u = line_[i];
  const std::string_view guid(u.guid, u.size);
  const units::UnitID seen = u.observed;
  if (seen == units::kNoUnit) return lookup(guid);
  if (seen >= by_registry_id_.size()) by_registry_id_.resize(size_t{seen} + 1);
  const UnitId id = lookup(guid);
  by_registry_id_[seen] = RegistryLink{id, 0};
  trustLink(by_registry_id_[seen]);
  return id;
}

void Context::growIds() {
  // Doubling from 64 keeps the size a power of two, which masking the hash needs.
  id_slots_.assign(id_slots_.empty() ? 64 : id_slots_.size() * 2, IdSlot{});
  const size_t mask = id_slots_.size() - 1;
  for (UnitId id = 0; id < guids_.size(); ++id) {
    const uint64_t h = HashText(guids_[id]);
    size_t i = h & mask;
    while (id_slots_[i].id1 != 0) i = (i + 1) & mask;
    id_slots_[i] = IdSlot{id + 1, static_cast<uint32_t>(h >> 32)};
  }
}

std::optional<UnitId> Context::Find(std::string_view guid) const {
  if (const UnitId* id = lineId(guid)) return *id;
  // An empty table has no valid mask: size() - 1 would wrap around.
  if (id_slots_.empty()) return std::nullopt;
  const uint64_t h = HashText(guid);
  const auto top = static_cast<uint32_t>(h >> 32);
  const size_t mask = id_slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const IdSlot& s = id_slots_[i];
    if (s.id1 == 0) return std::nullopt;
    if (s.hash == top && units::SameText(views_[s.id1 - 1], guid)) return s.id1 - 1;
  }
}

Context::Known& Context::refreshKnown(UnitId id) const {
  Known& k = known_[id];
  const units::Registry& reg = *opt_.Registry;
  const uint64_t generation = reg.Generation();
  const size_t size = reg.Size();
  // A new generation outdates everything kept. Mere growth matters to a unit not found before, and
  // to an owner walk that ended at an unknown GUID, which the second branch handles.
  if (k.generation != generation || (k.size != size && k.unit == nullptr)) {
    // As units::Registry::Name answers, from one lookup.
    const std::string& guid = guids_[id];
    k.generation = generation;
    k.size = size;
    k.unit = reg.Find(guid);
    if (guid == kZeroGUID) {
      k.name = units::kEnvironment;
    } else if (k.unit != nullptr && !k.unit->Name.empty()) {
      k.name = k.unit->Name;
    } else {
      k.name = guid;
    }
    k.owner = kNoId;
    k.owner_open = false;
    k.owner_checked = kNoId;
  } else if (k.size != size) {
    k.size = size;
    if (k.owner_open) k.owner = kNoId;
  }
  return k;
}

UnitId Context::walkOwner(UnitId id) {
  Known& kept = known_[id];  // fresh: Owner has just asked
  if (kept.unit != nullptr && (kept.unit->OwnerGUID.empty() || kept.unit->OwnerGUID == GUID(id))) {
    // A registered unit without an owner link is its own root: the walk stops at its first step.
    kept.owner = id;
    return id;
  }
  if (kept.owner_checked != kNoId) {
    // The walk ended at a GUID the registry did not know: the same answer while it still does not.
    if (opt_.Registry->Find(GUID(kept.owner_checked)) == nullptr) {
      kept.owner = kept.owner_checked;
      return kept.owner;
    }
  }
  const std::string_view root = opt_.Registry->Owner(GUID(id));
  // A walk that ended at a unit the registry does not know yet may go on once it does.
  const bool open = opt_.Registry->Find(root) == nullptr;
  const UnitId owner = root == GUID(id) ? id : Id(root);
  Known& k = known_[id];  // Id may have grown known_
  k.owner = owner;
  k.owner_open = open;
  k.owner_checked = open ? owner : kNoId;
  return owner;
}

const units::Unit* Context::Unit(std::string_view guid) const {
  if (opt_.Registry == nullptr) return nullptr;
  if (const UnitId* id = lineId(guid)) return known(*id).unit;
  return opt_.Registry->Find(guid);
}

bool Context::IsPlayer(std::string_view guid) const {
  const units::Unit* u = Unit(guid);
  return u != nullptr && u->IsPlayer();
}

std::string_view Context::Class(std::string_view guid) const {
  const units::Unit* u = Unit(guid);
  return u == nullptr ? std::string_view() : std::string_view(u->Class);
}

void Context::refreshSince(base::Time t) const {
  since_.t = t;
  since_.start = start;
  // Times before the start count as 0, so no negative bucket arises. Otherwise 2500 ms with a
  // one-second bucket gives ms 2500 and bucket 2.
  if (t < start) {
    since_.ms = 0;
    since_.bucket = 0;
    return;
  }
  const base::Duration d = Elapsed(t, start);
  since_.ms = base::Milliseconds(d);
  since_.bucket = d / opt_.Bucket;
}

std::string* Context::keptSpell(int64_t id) {
  std::string* kept = &spell_names_[id];
  // The cast to unsigned keeps the slot in range for a negative id. Ids that share a slot push
  // each other out of the cache, but spell_names_ still has both.
  spell_cache_[static_cast<uint64_t>(id) % kSpellCache] = SpellSlot{id, kept};
  return kept;
}

std::string_view Context::SpellName(int64_t id) const {
  auto it = spell_names_.find(id);
  return it == spell_names_.end() ? std::string_view() : std::string_view(it->second);
}

units::Kind Context::kindSlow(UnitId id) {
  if (kinds_.size() <= id) kinds_.resize(size_t{id} + 1, kKindUnknown);
  // The GUID is parsed on the first request for its kind; later requests read the stored value.
  if (kinds_[id] == kKindUnknown) kinds_[id] = static_cast<uint8_t>(units::Parse(GUID(id)).Kind);
  return static_cast<units::Kind>(kinds_[id]);
}

}  // namespace logs::engine::summary::internal
