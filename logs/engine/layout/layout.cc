/*
 * Works out how many fields an event line may have, and holds the tables of the built-in dialects.
 * An event name is split into a prefix and a suffix, and their table entries plus the advanced
 * block give the accepted widths, unless an override for the joined name replaces them.
 * BuildWidthCache stores these answers per joined name, and Split and Widths consult that cache
 * before the tables. It must therefore be rebuilt after a change to the tables or to the advanced
 * block. The builders fill a Layout step by step, and Rows and ByName hand out copies of the
 * results.
 */
#include "logs/engine/layout/layout.h"

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "base/text.h"
#include "logs/engine/layout/layout_internal.h"

namespace logs::engine::layout {
namespace {

// Table numbers can be as large as an int, for example when read from JSON, so sums are made in
// int64_t and brought back into range here instead of overflowing.
int clampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

// Stands in for a suffix the table lacks: it adds no fields and no variants, so the width is just
// 9 plus the prefix count.
const Suffix kNoSuffix{};

// The name of a (prefix, suffix) pair without a heap allocation when the two views are adjacent (as
// when both come from one event name) or short.
class JoinedName {
 public:
  // The views passed in must outlive this object, since the first two cases point straight into
  // them. Adjacent views, such as the two halves Split cuts from one event name, are covered by a
  // single view. Separate strings like "SPELL" and "_DAMAGE" are copied into buf_, 12 characters
  // in all.
  JoinedName(std::string_view prefix, std::string_view suffix) {
    if (prefix.empty()) {
      view_ = suffix;
    } else if (suffix.empty() || prefix.data() + prefix.size() == suffix.data()) {
      view_ = std::string_view(prefix.data(), prefix.size() + suffix.size());
    } else if (prefix.size() + suffix.size() <= sizeof(buf_)) {
      std::copy(prefix.begin(), prefix.end(), buf_);
      std::copy(suffix.begin(), suffix.end(), buf_ + prefix.size());
      view_ = std::string_view(buf_, prefix.size() + suffix.size());
    } else {
      heap_.reserve(prefix.size() + suffix.size());
      heap_.append(prefix).append(suffix);
      view_ = heap_;
    }
  }
  // A copy's view_ would still point into the buffer of the object it was copied from, so copying
  // is ruled out.
  JoinedName(const JoinedName&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[96];
  std::string heap_;
  std::string_view view_;
};

// True for _AURA_APPLIED and _AURA_BROKEN, which may carry one field beyond their Params. The
// _DOSE suffixes and _AURA_BROKEN_SPELL are kept out, so their width stays fixed by Params.
bool carriesAuraAmount(std::string_view suffix) {
  return suffix.starts_with("_AURA_") && !suffix.ends_with("_DOSE") && suffix != "_AURA_BROKEN_SPELL";
}

}  // namespace

// The search is linear and does not rely on the order of Widths; an empty list accepts nothing.
bool Special::Accepts(int n) const { return std::find(Widths.begin(), Widths.end(), n) != Widths.end(); }

bool WidthList::Contains(int n) const { return std::find(begin(), end(), n) != end(); }

// Written out by hand because a defaulted comparison would also compare the width_cache pointers,
// making a layout with a cache differ from the same tables without one. A new field has to be
// added here as well.
bool Layout::operator==(const Layout& o) const {
  return Name == o.Name && Version == o.Version && ProjectID == o.ProjectID && Advanced == o.Advanced &&
         StampYear == o.StampYear && StampZone == o.StampZone && Prefixes == o.Prefixes &&
         Suffixes == o.Suffixes && Specials == o.Specials && Combatant == o.Combatant &&
         Verified == o.Verified && WidthOverrides == o.WidthOverrides;
}

// ---- Widths ----

namespace internal {

WidthList ComputeWidths(const Layout& lay, std::string_view prefix, std::string_view suffix) {
  JoinedName joined(prefix, suffix);
  // An override replaces the whole computed list, variants included. The result is a view into the
  // layout's own vector, so it stays valid only while that entry is left alone.
  if (auto it = lay.WidthOverrides.find(joined.view()); it != lay.WidthOverrides.end()) {
    return WidthList(std::span<const int>(it->second));
  }
  int64_t p = 0;
  if (auto it = lay.Prefixes.find(prefix); it != lay.Prefixes.end()) p = it->second;
  const Suffix* s = &kNoSuffix;
  if (auto it = lay.Suffixes.find(suffix); it != lay.Suffixes.end()) s = &it->second;

  // Base width: SPELL with _HEAL in retail-v22 gives 9 + 3 + 5 + 19 = 36. An unknown prefix counts
  // as 0. The optional forms below are each added to this base, not to one another.
  int64_t w = 9 + p + s->Params;
  if (s->Advanced && lay.Advanced > 0) w += lay.Advanced;
  // At most six forms are collected before the tag step doubles them to twelve, which fits
  // kCapacity of 16. New variants must keep the doubled total within it, as neither this array nor
  // push_back checks bounds.
  int64_t list[WidthList::kCapacity];
  size_t n = 0;
  list[n++] = w;
  if (s->AbsorbExtra > 0) list[n++] = w + s->AbsorbExtra;
  if (s->MissAmount) list[n++] = w + 1;
  if (s->OffHand) list[n++] = w + 1;
  if (carriesAuraAmount(suffix)) {
    list[n++] = w + 1;
    if (s->AuraExtra) list[n++] = w + 2;
  }
  if (s->Tag) {
    // k freezes the count before appending, so each form gets one tagged twin and the twins are
    // not extended again. For SPELL_BUILDING_MISSED in retail-v22 the forms 14, 17 and 15 gain 15,
    // 18 and 16.
    for (size_t i = 0, k = n; i < k; ++i) list[n++] = list[i] + 1;
  }
  // Sorting puts equal widths side by side, so comparing with the neighbour is enough to drop
  // repeats: 14, 15, 15, 16, 17, 18 becomes 14 to 18. It also gives the ascending order WidthList
  // promises.
  std::sort(list, list + n);
  WidthList out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && list[i] == list[i - 1]) continue;
    out.push_back(clampInt(list[i]));
  }
  return out;
}

}  // namespace internal

// Prefers the longest prefix whose remainder is a known suffix. SPELL_PERIODIC_DAMAGE splits as
// SPELL_PERIODIC and _DAMAGE, because _PERIODIC_DAMAGE is no suffix. With a cache, a miss already
// means that no prefix and suffix pair forms the name, so the table scan is skipped.
Parts Layout::Split(std::string_view name) const {
  if (width_cache != nullptr) {
    if (const auto* e = width_cache->Find(name); e != nullptr) {
      return Parts{name.substr(0, e->prefix_len), name.substr(e->prefix_len), true};
    }
  } else {
    // npos means "nothing found yet"; 0 would not do, since an empty prefix is a possible key and
    // matches every name.
    size_t best = std::string_view::npos;
    for (const auto& [prefix, count] : Prefixes) {
      if (!name.starts_with(prefix)) continue;
      if (best != std::string_view::npos && prefix.size() <= best) continue;
      if (Suffixes.find(name.substr(prefix.size())) != Suffixes.end()) best = prefix.size();
    }
    if (best != std::string_view::npos) return Parts{name.substr(0, best), name.substr(best), true};
  }
  // No full match: the longest known prefix is still returned with OK false, so SPELL_FOO yields
  // SPELL and _FOO. Without a known prefix all parts are empty.
  size_t longest = std::string_view::npos;
  for (const auto& [prefix, count] : Prefixes) {
    if (name.starts_with(prefix) && (longest == std::string_view::npos || prefix.size() > longest)) {
      longest = prefix.size();
    }
  }
  if (longest == std::string_view::npos) return Parts{};
  return Parts{name.substr(0, longest), name.substr(longest), false};
}

// Gives the plain form only, without overrides or variants. For SPELL and _DAMAGE in retail-v22 it
// returns 41 and 12: 9 + 3 fields come before the block, then 19 for the block and 10 for the
// suffix. Callers wanting the accepted counts need Widths.
std::pair<int, int> Layout::Width(std::string_view prefix, std::string_view suffix) const {
  int64_t p = 0;
  if (auto it = Prefixes.find(prefix); it != Prefixes.end()) p = it->second;
  const Suffix* s = &kNoSuffix;
  if (auto it = Suffixes.find(suffix); it != Suffixes.end()) s = &it->second;
  // p is an int64_t and enters each sum early, which keeps the rest of the addition in 64 bits
  // until clampInt.
  if (s->Advanced && Advanced > 0) return {clampInt(9 + p + Advanced + s->Params), clampInt(9 + p)};
  return {clampInt(9 + p + s->Params), -1};
}

WidthList Layout::Widths(std::string_view prefix, std::string_view suffix) const {
  if (width_cache != nullptr) {
    JoinedName joined(prefix, suffix);
    // Two pairs can join to the same name, and the cache keeps just the one with the longer
    // prefix. Comparing the prefix length stops the other pair from getting the wrong widths; it
    // is computed from the tables instead.
    if (const auto* e = width_cache->Find(joined.view()); e != nullptr && e->prefix_len == prefix.size()) {
      return WidthList(std::span<const int>(e->widths));
    }
  }
  return internal::ComputeWidths(*this, prefix, suffix);
}

// Fills a new cache and then swaps the pointer, so copies that share the old one keep their
// answers. ComputeWidths reads the tables and overrides, not the cache, so a stale cache cannot
// leak into the new one.
void Layout::BuildWidthCache() {
  auto cache = std::make_shared<WidthCache>();
  for (const auto& [prefix, count] : Prefixes) {
    for (const auto& [suffix, s] : Suffixes) {
      std::string name = prefix + suffix;
      auto it = cache->entries.find(name);
      // Where two pairs join to one name, keep the longer prefix, as Split does.
      if (it != cache->entries.end() && it->second.prefix_len >= prefix.size()) continue;
      WidthCache::Entry e;
      // ToVector is needed because ComputeWidths may return a view into this layout's
      // WidthOverrides, while the cache is shared by copies and can outlive them.
      e.widths = internal::ComputeWidths(*this, prefix, suffix).ToVector();
      e.prefix_len = prefix.size();
      cache->entries.insert_or_assign(std::move(name), std::move(e));
    }
  }
  width_cache = std::move(cache);
}

// Works on its own copy, so the caller's layout keeps its block size and its cache. Computed
// widths follow Advanced by themselves; only lists that were written out with the block included
// need moving.
Layout WithAdvanced(Layout lay, int advanced) {
  const int64_t delta = int64_t(advanced) - lay.Advanced;
  if (delta != 0) {
    auto shift = [&](std::vector<int>& list) {
      // Switching retail-v22 from 19 to 0 gives a delta of -19, so the SPELL_DAMAGE override goes
      // from 42 to 23. Results below 0 become 0.
      for (int& v : list) v = clampInt(std::max<int64_t>(0, v + delta));
    };
    // Splitting must see the tables without a stale cache.
    lay.width_cache.reset();
    for (auto& [name, list] : lay.WidthOverrides) {
      Parts parts = lay.Split(name);
      // Overrides whose name does not split, or whose suffix carries no block, keep their numbers:
      // SPELL_MISSED stays 15, 16, 18 at any block size.
      if (!parts.OK) continue;
      auto it = lay.Suffixes.find(parts.Suffix);
      if (it != lay.Suffixes.end() && it->second.Advanced) shift(list);
    }
    // Environmental damage carries the block between the units and its own fields.
    if (auto it = lay.Specials.find("ENVIRONMENTAL_DAMAGE"); it != lay.Specials.end()) shift(it->second.Widths);
    lay.Advanced = advanced;
  }
  // Has to come after the lists are moved, because the cache stores copies of the overrides.
  lay.BuildWidthCache();
  return lay;
}

// ---- Built-in layouts ----

namespace {

using SuffixRow = std::pair<const char*, Suffix>;

// S makes a suffix without the advanced block and A one with it. In retail-v22 S(4) gives
// SPELL_DISPEL 16 fields, while A(4) gives SPELL_ENERGIZE 35.
Suffix S(int params) { return Suffix{.Params = params}; }
Suffix A(int params) { return Suffix{.Params = params, .Advanced = true}; }

void basePrefixes(Layout& lay) {
  // Assigns the whole map, so it must run before a builder adds prefixes of its own. The numbers
  // are the fields each prefix adds to the width.
  lay.Prefixes = {{"SWING", 0}, {"RANGE", 3}, {"SPELL_PERIODIC", 3}, {"SPELL_BUILDING", 3}, {"SPELL", 3}};
}

// Suffixes every layout shares with the same shape.
void commonSuffixes(Layout& lay) {
  for (const auto& [name, s] : std::initializer_list<SuffixRow>{
           {"_ENERGIZE", A(4)},        {"_DRAIN", A(4)},         {"_LEECH", A(4)},
           {"_AURA_APPLIED_DOSE", S(2)}, {"_AURA_REMOVED_DOSE", S(2)}, {"_AURA_BROKEN_SPELL", S(4)},
           {"_INTERRUPT", S(3)},       {"_DISPEL_FAILED", S(3)}, {"_DISPEL", S(4)},
           {"_STOLEN", S(4)},          {"_CAST_START", S(0)},    {"_CAST_SUCCESS", A(0)},
           {"_CAST_FAILED", S(1)},     {"_SUMMON", S(0)},        {"_CREATE", S(0)},
           {"_RESURRECT", S(0)},       {"_INSTAKILL", S(1)},     {"_EXTRA_ATTACKS", S(1)},
           {"_DURABILITY_DAMAGE", S(0)},
       }) {
    // Sets entries by name and leaves others in place; a builder that needs a different shape can
    // assign the same name afterwards.
    lay.Suffixes[name] = s;
  }
}

void specials(Layout& lay, std::initializer_list<std::pair<const char*, std::vector<int>>> rows) {
  // These widths are complete field counts, not sums over a prefix and suffix, so a count that
  // includes the advanced block must be written with it.
  for (const auto& [name, widths] : rows) lay.Specials[name] = Special{widths};
}

// The first seven stats sit at the same index in both dialects. From crit on, each is one place
// later when v22 is true, for example haste at 16 instead of 15.
std::map<std::string, int, std::less<>> retailStats(bool v22) {
  return {{"strength", 3},  {"agility", 4},  {"stamina", 5},
          {"intellect", 6}, {"dodge", 7},    {"parry", 8},
          {"block", 9},     {"crit", v22 ? 11 : 10}, {"speed", v22 ? 14 : 13},
          {"lifesteal", v22 ? 15 : 14}, {"haste", v22 ? 16 : 15}, {"avoidance", v22 ? 19 : 18},
          {"mastery", v22 ? 20 : 19},  {"versatility", v22 ? 21 : 20}, {"armor", v22 ? 24 : 23}};
}

}  // namespace

Layout RetailV22() {
  Layout lay;
  lay.Name = std::string(kRetailV22);
  lay.Version = 22;
  lay.ProjectID = 0;
  lay.Advanced = 19;
  lay.StampYear = true;
  lay.StampZone = true;
  lay.Verified = true;
  basePrefixes(lay);
  // Whole damage events serve as prefixes here so that a further suffix can attach:
  // SPELL_DAMAGE_SUPPORT splits into SPELL_DAMAGE and _SUPPORT, giving 9 + 3 + 11 + 19 = 42
  // fields.
  for (const char* p : {"DAMAGE", "DAMAGE_SHIELD", "SPELL_DAMAGE", "SPELL_PERIODIC_DAMAGE", "RANGE_DAMAGE",
                        "SWING_DAMAGE_LANDED"}) {
    lay.Prefixes[p] = 3;
  }
  commonSuffixes(lay);
  // With the tag this accepts two widths: SPELL_BUILDING_DAMAGE may have 41 or 42 fields. Names
  // listed in WidthOverrides below are held to the counts given there.
  Suffix dmg{.Params = 10, .Advanced = true, .BaseAmount = true, .Tag = true};
  lay.Suffixes["_DAMAGE"] = dmg;
  lay.Suffixes["_SHIELD"] = dmg;
  lay.Suffixes["_DAMAGE_LANDED"] = dmg;
  lay.Suffixes["_SPLIT"] = dmg;
  lay.Suffixes["_SUPPORT"] = Suffix{.Params = 11, .Advanced = true, .BaseAmount = true};
  lay.Suffixes["_HEAL"] = Suffix{.Params = 5, .Advanced = true, .HealedToHP = true};
  lay.Suffixes["_HEAL_SUPPORT"] = Suffix{.Params = 6, .Advanced = true, .HealedToHP = true};
  lay.Suffixes["_MISSED"] = Suffix{.Params = 2, .AbsorbExtra = 3, .Tag = true, .MissAmount = true};
  for (const char* a : {"_AURA_APPLIED", "_AURA_REMOVED", "_AURA_REFRESH", "_AURA_BROKEN"}) {
    // SPELL_AURA_APPLIED accepts 13, 14 or 15 fields: the base, one with the amount, and one with
    // the extra field after it.
    lay.Suffixes[a] = Suffix{.Params = 1, .AuraExtra = true};
  }
  lay.Suffixes["_EMPOWER_START"] = S(0);
  lay.Suffixes["_EMPOWER_END"] = S(1);
  lay.Suffixes["_EMPOWER_INTERRUPT"] = S(1);
  specials(lay, {{"COMBAT_LOG_VERSION", {8}},
                 {"UNIT_DIED", {10}},
                 {"UNIT_DESTROYED", {10}},
                 {"UNIT_DISSIPATES", {10}},
                 {"PARTY_KILL", {10}},
                 {"SPELL_ABSORBED", {19, 22}},
                 {"SPELL_HEAL_ABSORBED", {21}},
                 {"SPELL_ABSORBED_SUPPORT", {20, 23}},
                 {"ENCOUNTER_START", {6}},
                 {"ENCOUNTER_END", {6, 7}},
                 {"ZONE_CHANGE", {4}},
                 {"MAP_CHANGE", {7}},
                 {"CHALLENGE_MODE_START", {6}},
                 // Later builds of this dialect append two fields to the end of a keystone run.
                 {"CHALLENGE_MODE_END", {5, 7}},
                 {"ENCHANT_APPLIED", {12}},
                 {"ENCHANT_REMOVED", {12}},
                 {"EMOTE", {6}},
                 {"COMBATANT_INFO", {34}},
                 {"ENVIRONMENTAL_DAMAGE", {39}},
                 {"ARENA_MATCH_START", {5}},
                 {"ARENA_MATCH_END", {5}},
                 {"STAGGER_CLEAR", {3}},
                 {"STAGGER_PREVENTED", {4}},
                 {"WORLD_MARKER_PLACED", {5}},
                 {"WORLD_MARKER_REMOVED", {2}}});
  // Params repeats the COMBATANT_INFO width above, so the two should change together. BorrowIndex
  // 0 marks that part as absent.
  lay.Combatant = layout::Combatant{.Present = true,
                                    .Params = 34,
                                    .SpecIndex = 25,
                                    .TalentIndex = 26,
                                    .PvPTalentIndex = 27,
                                    .BorrowIndex = 0,
                                    .GearIndex = 28,
                                    .AuraIndex = 29,
                                    .StatIndex = retailStats(true),
                                    .TalentsAreSpellIDs = false};
  // These narrow what the tables would give: SWING_DAMAGE computes to 38 and 39 but only 38 is
  // accepted. Counts of block-carrying events include the 19 fields of Advanced, and WithAdvanced
  // relies on that when it moves them.
  lay.WidthOverrides = {{"SWING_DAMAGE", {38}},
                        {"SWING_DAMAGE_LANDED", {38}},
                        {"SPELL_DAMAGE", {42}},
                        {"SPELL_PERIODIC_DAMAGE", {42}},
                        {"RANGE_DAMAGE", {42}},
                        {"DAMAGE_SPLIT", {42}},
                        {"DAMAGE_SHIELD", {42}},
                        {"SPELL_MISSED", {15, 16, 18}},
                        {"SPELL_PERIODIC_MISSED", {15, 18}},
                        {"RANGE_MISSED", {14, 17}},
                        {"SWING_MISSED", {11, 14}},
                        {"DAMAGE_SHIELD_MISSED", {15, 16}},
                        {"SPELL_AURA_BROKEN", {13}},
                        {"SPELL_AURA_REFRESH", {13, 14}}};
  // Kept last, since entries added to the tables after this point would be missing from the cache.
  lay.BuildWidthCache();
  return lay;
}

Layout RetailV16() {
  Layout lay;
  lay.Name = std::string(kRetailV16);
  lay.Version = 16;
  lay.ProjectID = 1;
  lay.Advanced = 17;
  lay.Verified = true;
  basePrefixes(lay);
  commonSuffixes(lay);
  // No Tag here, so damage has a single width: SPELL_DAMAGE is 9 + 3 + 10 + 17 = 39.
  Suffix dmg{.Params = 10, .Advanced = true, .BaseAmount = true};
  lay.Suffixes["_DAMAGE"] = dmg;
  lay.Suffixes["_DAMAGE_LANDED"] = dmg;
  lay.Suffixes["_HEAL"] = Suffix{.Params = 5, .Advanced = true, .HealedToHP = true};
  lay.Suffixes["_MISSED"] = Suffix{.Params = 2, .AbsorbExtra = 3};
  for (const char* a : {"_AURA_APPLIED", "_AURA_REMOVED", "_AURA_REFRESH", "_AURA_BROKEN"}) lay.Suffixes[a] = S(1);
  specials(lay, {{"COMBAT_LOG_VERSION", {8}},
                 {"UNIT_DIED", {10}},
                 {"UNIT_DESTROYED", {10}},
                 {"UNIT_DISSIPATES", {10}},
                 {"PARTY_KILL", {10}},
                 {"SPELL_ABSORBED", {19, 22}},
                 {"SPELL_HEAL_ABSORBED", {21}},
                 {"ENCOUNTER_START", {6}},
                 {"ENCOUNTER_END", {6}},
                 {"ZONE_CHANGE", {4}},
                 {"MAP_CHANGE", {7}},
                 {"CHALLENGE_MODE_START", {6}},
                 {"CHALLENGE_MODE_END", {5}},
                 {"ENCHANT_APPLIED", {12}},
                 {"ENCHANT_REMOVED", {12}},
                 {"EMOTE", {6}},
                 {"COMBATANT_INFO", {34}},
                 {"ENVIRONMENTAL_DAMAGE", {37}}});
  // Compared with retail-v22, the spec and talent parts come one field earlier and index 27 holds
  // the borrow part, so gear and auras land on 28 and 29 in both.
  lay.Combatant = layout::Combatant{.Present = true,
                                    .Params = 34,
                                    .SpecIndex = 24,
                                    .TalentIndex = 25,
                                    .PvPTalentIndex = 26,
                                    .BorrowIndex = 27,
                                    .GearIndex = 28,
                                    .AuraIndex = 29,
                                    .StatIndex = retailStats(false),
                                    .TalentsAreSpellIDs = true};
  lay.BuildWidthCache();
  return lay;
}

Layout ClassicWiki() {
  Layout lay;
  lay.Name = std::string(kClassicWiki);
  lay.Version = 0;
  lay.ProjectID = 0;
  lay.Advanced = 17;
  basePrefixes(lay);
  commonSuffixes(lay);
  // OffHand makes one more field optional: SPELL_DAMAGE accepts 9 + 3 + 9 + 17 = 38 and also 39.
  Suffix dmg{.Params = 9, .Advanced = true, .OffHand = true};
  lay.Suffixes["_DAMAGE"] = dmg;
  lay.Suffixes["_DAMAGE_LANDED"] = dmg;
  lay.Suffixes["_HEAL"] = A(4);
  lay.Suffixes["_MISSED"] = Suffix{.Params = 2, .AbsorbExtra = 2};
  for (const char* a : {"_AURA_APPLIED", "_AURA_REMOVED", "_AURA_REFRESH", "_AURA_BROKEN"}) lay.Suffixes[a] = S(1);
  specials(lay, {{"COMBAT_LOG_VERSION", {8}},
                 {"UNIT_DIED", {9, 10}},
                 {"UNIT_DESTROYED", {9, 10}},
                 {"UNIT_DISSIPATES", {9, 10}},
                 {"PARTY_KILL", {9, 10}},
                 {"SPELL_ABSORBED", {18, 19, 21, 22}},
                 {"SPELL_HEAL_ABSORBED", {20, 21}},
                 {"ENCOUNTER_START", {6}},
                 {"ENCOUNTER_END", {6}},
                 {"ZONE_CHANGE", {4}},
                 {"MAP_CHANGE", {7}},
                 {"ENCHANT_APPLIED", {12}},
                 {"ENCHANT_REMOVED", {12}},
                 {"EMOTE", {6}},
                 {"ENVIRONMENTAL_DAMAGE", {36, 37}}});
  // Returned without a width cache, so Split scans the tables and Widths computes each answer.
  // Combatant keeps its defaults, meaning not present.
  return lay;
}

std::vector<Layout> Rows() {
  // Built once; every call hands out copies that share the width caches.
  static const std::vector<Layout> registry = {RetailV22(), RetailV16(), ClassicWiki()};
  return registry;
}

std::optional<Layout> ByName(std::string_view name) {
  // Rows returns a temporary vector that lives for the whole loop, so moving a layout out of it
  // leaves the registry intact. The name must match exactly; "inferred" is not registered and
  // yields nullopt.
  for (Layout& lay : Rows()) {
    if (lay.Name == name) return std::move(lay);
  }
  return std::nullopt;
}

}  // namespace logs::engine::layout
