// Header lines, the layout a header names, and layouts guessed from sample lines.
#include <algorithm>
#include <charconv>
#include <climits>
#include <iterator>
#include <map>

#include "base/text.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/layout/layout_internal.h"

namespace logs::engine::layout {

namespace internal {

base::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail("parsing {}: invalid syntax", base::Quote(text));
  }
  // Accumulate toward the negative side so INT64_MIN is readable.
  int64_t v = 0;
  for (char c : digits) {
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) {
      return base::Fail("parsing {}: value out of range", base::Quote(text));
    }
  }
  if (!negative) {
    if (v == INT64_MIN) return base::Fail("parsing {}: value out of range", base::Quote(text));
    v = -v;
  }
  return v;
}

}  // namespace internal

namespace {

int64_t intOrZero(std::string_view text) {
  auto v = internal::ParseInt(base::TrimSpace(text));
  return v ? *v : 0;
}

int narrowOrZero(int64_t v) { return v < INT_MIN || v > INT_MAX ? 0 : static_cast<int>(v); }

using SpecialTable = std::map<std::string, std::vector<int>, std::less<>>;

// The special events of the built-in layouts with the widths an inferred layout takes for them, moved to
// the inferred advanced block where a width counts it. A sample of a few thousand lines rarely holds every
// special event (a boss kill's ENCOUNTER_END may come hours in), so the widths come from the built-in
// layout whose version is nearest the log's header: retail-v22 from version 20 on (such logs already write
// ENCOUNTER_END with the seventh field only retail-v22 accepts); retail-v16 below that, on the tie at 19
// and when no header gives a version, being the dialect the engine falls back to. A name the chosen
// layout lacks takes the widths of the first other built-in layout, in lookup order, that has it. The
// header event is left out: header lines are recognised before any layout is consulted.
std::vector<Layout> builtinsNearest(int version) {
  std::vector<Layout> rows = Rows();
  const std::string_view nearest = version >= 20 ? kRetailV22 : kRetailV16;
  std::stable_partition(rows.begin(), rows.end(), [&](const Layout& row) { return row.Name == nearest; });
  return rows;
}

SpecialTable builtinSpecials(int version, int advanced) {
  std::vector<Layout> rows = builtinsNearest(version);
  SpecialTable out;
  for (Layout& row : rows) {
    const Layout moved = WithAdvanced(std::move(row), advanced);
    for (const auto& [name, sp] : moved.Specials) {
      if (name != kHeaderEvent) out.try_emplace(name, sp.Widths);
    }
  }
  return out;
}

// The suffixes of the built-in layouts, taken from the same layout builtinSpecials prefers and falling
// back in lookup order. A suffix like _MISSED writes lines of several widths by design (an amount and a
// critical flag for some miss types only, more fields for an absorb), which the flags describe.
// The flags that add accepted widths past the last field (an absorb's extra fields, a miss amount, a
// trailing tag, an aura's extra field) are gathered from every built-in layout that has the suffix:
// older dialects write some of those forms too (v4 and v9 misses with an amount, v4 auras with the extra
// field). The off-hand flag, which the oldest layout alone has, stays that layout's.
std::map<std::string, Suffix, std::less<>> builtinSuffixes(int version) {
  std::map<std::string, Suffix, std::less<>> out;
  for (const Layout& row : builtinsNearest(version)) {
    for (const auto& [name, s] : row.Suffixes) {
      auto [it, fresh] = out.try_emplace(name, s);
      if (fresh) continue;
      Suffix& m = it->second;
      m.AbsorbExtra = std::max(m.AbsorbExtra, s.AbsorbExtra);
      m.Tag = m.Tag || s.Tag;
      m.MissAmount = m.MissAmount || s.MissAmount;
      m.AuraExtra = m.AuraExtra || s.AuraExtra;
    }
  }
  return out;
}

// Where the combatant-info lines of the sample keep their parts: the positions of the built-in layout
// the header's version points to (then the others), when the sample's lines have that layout's field
// count and hold a number where it keeps the specialisation and a list where it keeps the talents.
// Logs of version 20 and 21 write one field fewer than retail-v22, which added one among the ratings
// (before the critical strike rating), so that form is tried too. No lines, or none that fit: none.
Combatant inferredCombatant(std::span<const lexer::Line> lines, int version) {
  std::vector<Combatant> candidates;
  for (const Layout& row : builtinsNearest(version)) {
    if (!row.Combatant.Present) continue;
    candidates.push_back(row.Combatant);
    if (row.Name == kRetailV22) {
      constexpr int kAdded = 10;  // the first field retail-v22 moved up by one
      Combatant older = row.Combatant;
      auto down = [&](int& idx) {
        if (idx > kAdded) --idx;
      };
      --older.Params;
      for (int* idx : {&older.SpecIndex, &older.TalentIndex, &older.PvPTalentIndex, &older.GearIndex,
                       &older.AuraIndex}) {
        down(*idx);
      }
      for (auto& [stat, idx] : older.StatIndex) down(idx);
      candidates.push_back(std::move(older));
    }
  }
  auto fits = [](const Combatant& c, const lexer::Line& line) {
    const auto& f = line.Params;
    if (f.size() != static_cast<size_t>(c.Params)) return false;
    if (!internal::ParseInt(f[static_cast<size_t>(c.SpecIndex)])) return false;
    const std::string_view talents = f[static_cast<size_t>(c.TalentIndex)];
    return talents.starts_with('[') || talents.starts_with('(');
  };
  for (const Combatant& c : candidates) {
    bool any = false, all = true;
    for (const lexer::Line& line : lines) {
      if (line.Params.empty() || line.Params[0] != "COMBATANT_INFO") continue;
      any = true;
      if (!fits(c, line)) {
        all = false;
        break;
      }
    }
    if (any && all) return c;
  }
  return Combatant{};
}

// A suffix as counted from the sample, with the flags of the built-in suffix of that name that only add
// accepted widths above the counted one. The decoder reads every field of a line by its position from the
// suffix's start whatever these flags say, so lines of the counted width read as before and the others
// stop being errors. The flags that move which field the decoder reads as what (a base amount, a heal's
// healed-to-HP amount) stay off here: the count alone cannot tell a dialect that writes them from one that
// writes as many fields of another kind, so readAmountForms decides them from the sample's contents.
Suffix inferredSuffix(int params, bool advanced, const Suffix* builtin) {
  Suffix s{.Params = params, .Advanced = advanced};
  if (builtin == nullptr) return s;
  s.AbsorbExtra = builtin->AbsorbExtra;
  s.OffHand = builtin->OffHand;
  s.Tag = builtin->Tag;
  s.MissAmount = builtin->MissAmount;
  s.AuraExtra = builtin->AuraExtra;
  return s;
}

// Field counts alone do not tell the two forms of the damage and heal fields apart, yet reading one as
// the other turns the base amount into overkill (or the healed-to total into overheal) and every effective
// amount into nonsense. The heal's five-field form is the one with the healed-to total, so its count
// settles it. Damage has ten fields in both the older form (amount, overkill, school, ...) and the one
// with a base amount (amount, base amount, overkill, school, ...); the sample tells which: overkill is
// written as -1 on every hit that did not kill, so the field that most often holds "-1" is the overkill.
void readAmountForms(std::span<const lexer::Line> lines, Layout* lay,
                     const std::map<std::string, Suffix, std::less<>>& builtins) {
  auto builtin = [&](std::string_view suffix) -> const Suffix* {
    auto it = builtins.find(suffix);
    return it == builtins.end() ? nullptr : &it->second;
  };
  for (const char* name : {"_HEAL"}) {
    auto it = lay->Suffixes.find(name);
    const Suffix* b = builtin(name);
    if (it != lay->Suffixes.end() && b != nullptr && b->HealedToHP && it->second.Params == b->Params) {
      it->second.HealedToHP = true;
    }
  }
  int64_t overkill_second = 0, overkill_third = 0;
  for (const lexer::Line& line : lines) {
    if (line.Params.empty() || !line.Params[0].ends_with("_DAMAGE")) continue;
    const std::string_view name = line.Params[0];
    std::string_view prefix;
    int64_t prefix_fields = 0;
    for (const auto& [p, n] : lay->Prefixes) {
      if (name.starts_with(p) && p.size() > prefix.size()) prefix = p, prefix_fields = n;
    }
    auto suf = lay->Suffixes.find(name.substr(prefix.size()));
    if (prefix.empty() || suf == lay->Suffixes.end() || suf->first != "_DAMAGE") continue;
    const size_t amount = static_cast<size_t>(9 + prefix_fields + (suf->second.Advanced ? lay->Advanced : 0));
    if (amount + 2 >= line.Params.size()) continue;
    overkill_second += line.Params[amount + 1] == "-1";
    overkill_third += line.Params[amount + 2] == "-1";
  }
  if (overkill_third <= overkill_second) return;
  for (const char* name : {"_DAMAGE", "_DAMAGE_LANDED", "_SHIELD"}) {
    auto it = lay->Suffixes.find(name);
    const Suffix* b = builtin(name);
    if (it != lay->Suffixes.end() && b != nullptr && b->BaseAmount && it->second.Params >= b->Params) {
      it->second.BaseAmount = true;
    }
  }
}

// Ascending union of two ascending lists.
std::vector<int> unionOf(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

std::optional<Header> ParseHeader(std::span<const std::string_view> params) {
  if (params.empty() || params[0] != kHeaderEvent) return std::nullopt;
  Header h;
  if (params.size() > 1) h.Version = intOrZero(params[1]);
  for (size_t i = 2; i + 1 < params.size(); i += 2) {
    std::string_view key = base::TrimSpace(params[i]);
    std::string_view value = base::TrimSpace(params[i + 1]);
    if (key == "PROJECT_ID") {
      h.ProjectID = intOrZero(value);
    } else if (key == "BUILD_VERSION") {
      h.Build = std::string(value);
    } else if (key == "ADVANCED_LOG_ENABLED") {
      h.Advanced = value == "1";
    }
  }
  return h;
}

std::optional<Header> ParseHeader(const lexer::Line& line) { return ParseHeader(std::span(line.Params)); }

std::optional<Layout> Lookup(const Header& header) {
  for (Layout& lay : Rows()) {
    if (lay.Version == 0 || lay.Version != header.Version) continue;
    if (lay.ProjectID != 0 && header.ProjectID != 0 && lay.ProjectID != header.ProjectID) continue;
    // WithAdvanced rebuilds the width cache so it matches the block in either case.
    const int advanced = header.Advanced ? lay.Advanced : 0;
    return WithAdvanced(std::move(lay), advanced);
  }
  return std::nullopt;
}

Layout Infer(std::span<const lexer::Line> lines) {
  Layout lay;
  lay.Name = std::string(kInferred);
  lay.Prefixes = {{"SWING", 0}, {"RANGE", 3}, {"SPELL_PERIODIC", 3}, {"SPELL_BUILDING", 3}, {"SPELL", 3}};

  // Event name -> field count -> lines seen. Names are views into the sample lines.
  std::map<std::string_view, std::map<int64_t, int64_t>> counts;
  std::string_view sample_stamp;
  bool have_stamp = false;
  for (const lexer::Line& line : lines) {
    if (line.Params.empty() || line.Params[0].empty()) continue;
    if (!have_stamp && !line.Stamp.empty()) {
      sample_stamp = line.Stamp;
      have_stamp = true;
    }
    if (auto h = ParseHeader(line)) {
      lay.Version = narrowOrZero(h->Version);
      lay.ProjectID = narrowOrZero(h->ProjectID);
      continue;
    }
    // A name that is not valid UTF-8 names no event, and could not be saved as it is: such lines stay
    // unknown, in this session and in one restored from its state alike.
    if (!base::ValidUTF8(line.Params[0])) continue;
    ++counts[line.Params[0]][static_cast<int64_t>(line.Params.size())];
  }

  if (size_t space = sample_stamp.find(' '); have_stamp && space != std::string_view::npos) {
    std::string_view date = sample_stamp.substr(0, space);
    std::string_view clock = sample_stamp.substr(space + 1);
    lay.StampYear = std::count(date.begin(), date.end(), '/') == 2;
    lay.StampZone = clock.size() > 1 && clock.substr(1).find_first_of("+-") != std::string_view::npos;
  }

  auto dominant = [](const std::map<int64_t, int64_t>& widths) {
    int64_t best = 0, seen = -1;
    for (const auto& [w, n] : widths) {
      if (n > seen) best = w, seen = n;  // ascending, so a tie keeps the smaller count
    }
    return best;
  };

  int64_t advanced = 0;
  if (auto it = counts.find("SPELL_CAST_SUCCESS"); it != counts.end() && dominant(it->second) > 12) {
    advanced = dominant(it->second) - 12;
  } else if (auto sw = counts.find("SWING_DAMAGE"); sw != counts.end()) {
    const int64_t w = dominant(sw->second);
    for (int64_t fields : {10, 9}) {
      if (w - fields == 26) {
        advanced = 17;
        break;
      }
      if (w - fields == 28) {
        advanced = 19;
        break;
      }
    }
  }
  lay.Advanced = static_cast<int>(std::min<int64_t>(advanced, INT_MAX));

  static constexpr std::string_view kCarriers[] = {"_HEAL",    "_DRAIN",        "_LEECH",        "_DAMAGE",
                                                   "_ENERGIZE", "_CAST_SUCCESS", "_DAMAGE_LANDED"};
  // A name the built-in layouts know as a special stays one even where it starts like a standard event
  // (SPELL_ABSORBED is no SPELL + _ABSORBED). It accepts the counts seen and the built-in ones, so a shape
  // the sample happened to miss (an absorb with or without its spell) still reads, and so does an older
  // dialect's own count.
  const SpecialTable builtin = builtinSpecials(lay.Version, lay.Advanced);
  const auto builtin_suffixes = builtinSuffixes(lay.Version);
  const std::vector<Layout> nearest_rows = builtinsNearest(lay.Version);
  // Names are split against the prefixes inference starts from, whatever is added on the way.
  const auto base_prefixes = lay.Prefixes;
  for (const auto& [name, widths] : counts) {
    if (auto known = builtin.find(name); known != builtin.end()) {
      std::vector<int> seen;
      for (const auto& [count, n] : widths) {
        seen.push_back(static_cast<int>(std::clamp<int64_t>(count, 0, INT_MAX)));
      }
      lay.Specials[std::string(name)].Widths = unionOf(seen, known->second);
      continue;
    }
    const int64_t w = dominant(widths);
    std::string_view prefix;
    int64_t prefix_fields = 0;
    for (const auto& [p, n] : base_prefixes) {
      if (name.starts_with(p) && p.size() > prefix.size()) prefix = p, prefix_fields = n;
    }
    bool splits = !prefix.empty() && name.size() > prefix.size() && name[prefix.size()] == '_';
    if (!splits) {
      // A name the five prefixes do not split may still be a standard event of a built-in layout
      // (DAMAGE_SHIELD, DAMAGE_SPLIT): take that layout's prefix, and count the suffix as usual.
      for (const Layout& row : nearest_rows) {
        const Parts parts = row.Split(name);
        auto it = parts.OK ? row.Prefixes.find(parts.Prefix) : row.Prefixes.end();
        if (it == row.Prefixes.end()) continue;
        prefix = parts.Prefix;
        prefix_fields = it->second;
        lay.Prefixes.try_emplace(it->first, it->second);
        splits = true;
        break;
      }
    }
    if (!splits) {
      Special& sp = lay.Specials[std::string(name)];
      for (const auto& [count, n] : widths) sp.Widths.push_back(static_cast<int>(std::clamp<int64_t>(count, 0, INT_MAX)));
      continue;
    }
    std::string_view suffix = name.substr(prefix.size());
    bool carries = std::find(std::begin(kCarriers), std::end(kCarriers), suffix) != std::end(kCarriers);
    auto known = builtin_suffixes.find(suffix);
    const Suffix* flags = known != builtin_suffixes.end() ? &known->second : nullptr;
    auto params = [&](int64_t width, bool* block) {
      *block = carries;
      int64_t n = width - prefix_fields - 9 - (carries ? lay.Advanced : 0);
      if (n < 0) {
        n = width - prefix_fields - 9;
        *block = false;
      }
      return n;
    };
    bool block = false;
    int64_t n = params(w, &block);
    // Where the built-in flags add forms above the counted width, the shortest form seen whose widths
    // include the dominant one is the suffix's own (a miss without its amount, an aura without its
    // amount); a shorter stray line that would not give the dominant width back changes nothing.
    for (const auto& [count, lines_seen] : widths) {
      if (count >= w || flags == nullptr) break;
      bool b = false;
      const int64_t cn = params(count, &b);
      if (cn < 0 || cn > INT_MAX) continue;
      Layout probe;
      probe.Advanced = lay.Advanced;
      probe.Prefixes.emplace(std::string(prefix), static_cast<int>(prefix_fields));
      probe.Suffixes.emplace(std::string(suffix), inferredSuffix(static_cast<int>(cn), b, flags));
      if (internal::ComputeWidths(probe, prefix, suffix).Contains(static_cast<int>(std::min<int64_t>(w, INT_MAX)))) {
        n = cn;
        block = b;
        break;
      }
    }
    auto it = lay.Suffixes.find(suffix);
    if (it == lay.Suffixes.end() || it->second.Params >= n) {
      lay.Suffixes.insert_or_assign(std::string(suffix), inferredSuffix(static_cast<int>(n), block, flags));
    }
  }
  readAmountForms(lines, &lay, builtin_suffixes);
  lay.Combatant = inferredCombatant(lines, lay.Version);
  // Special events the sample did not hold.
  for (const auto& [name, widths] : builtin) lay.Specials.try_emplace(name, Special{widths});
  return lay;
}

bool Learn(Layout* lay, std::string_view name) {
  if (lay->Name != kInferred || lay->Specials.contains(name) || lay->Split(name).OK) return false;
  for (const Layout& row : builtinsNearest(lay->Version)) {
    const Parts parts = row.Split(name);
    if (!parts.OK) continue;
    auto prefix = row.Prefixes.find(parts.Prefix);
    auto suffix = row.Suffixes.find(parts.Suffix);
    if (prefix == row.Prefixes.end() || suffix == row.Suffixes.end()) continue;
    bool changed = lay->Prefixes.try_emplace(prefix->first, prefix->second).second;
    changed = lay->Suffixes.try_emplace(suffix->first, suffix->second).second || changed;
    return changed;
  }
  return false;
}

bool InferredPrefix(std::string_view prefix, int fields) {
  static const std::vector<std::map<std::string, int, std::less<>>> tables = [] {
    std::vector<std::map<std::string, int, std::less<>>> out{Infer({}).Prefixes};
    for (const Layout& row : Rows()) out.push_back(row.Prefixes);
    return out;
  }();
  for (const auto& t : tables) {
    if (auto it = t.find(prefix); it != t.end() && it->second == fields) return true;
  }
  return false;
}

}  // namespace logs::engine::layout
