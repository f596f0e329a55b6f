/*
 * Turns JSON mechanics tables into checked Table values and serves the built-in ones by encounter
 * id. Parsing takes two passes: decode fills the Raw records and rejects wrong JSON types, then
 * validate checks the values and moves the texts into the final types. Both stop at the first
 * problem and return it as an error that says where in the table it lies. Load finds a built-in
 * table by file name alone, which works because CheckTables requires each name to match the id
 * inside. That check runs over the built-in tables during static initialisation, and a failure
 * there aborts the process.
 */
#include "logs/engine/mechanics/mechanics.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "logs/engine/mechanics/internal.h"

namespace logs::engine::mechanics {

namespace {

using Json = nlohmann::ordered_json;

// Indexed by the numeric value of Kind: String and KindFromString cast between index and
// enumerator, so the order here must follow the enum.
constexpr std::string_view kKindNames[] = {"avoidable", "unavoidable", "interrupt", "dispel"};
// Indexed by the numeric value of SpellEvent. Slot 0 is an empty name, which keeps value 0
// printable but unreadable: the search below starts at 1.
constexpr std::string_view kSpellEventNames[] = {"", "cast_start", "cast_success", "aura_applied",
                                                 "aura_removed"};

// Starting at 1 makes an empty text return nullopt instead of matching slot 0, so a spell trigger
// without "on" is refused in checkStart.
std::optional<SpellEvent> spellEventFromString(std::string_view text) {
  for (size_t i = 1; i < std::size(kSpellEventNames); ++i) {
    if (kSpellEventNames[i] == text) return static_cast<SpellEvent>(i);
  }
  return std::nullopt;
}

// ---- Decoding -------------------------------------------------------------------------------------
//
// The document is first decoded into plain records holding the texts as written, so that every type
// error is reported before any validation message, and validation then sees exactly what the file says.
// An absent key or a JSON null reads as the zero value; keys not listed are ignored.

struct RawStart {
  // Zero stands for absent, null and a written 0 alike; checkStart cannot tell these apart and
  // treats them all as not given.
  int64_t spell_id = 0;
  std::string on;
  double health_pct = 0;
};

struct RawMechanic {
  int64_t spell_id = 0;
  std::string name;
  std::string kind;
  std::string note;
  std::vector<int64_t> effects;
  std::string role;
};

struct RawPhase {
  std::string name;
  RawStart starts;
};

struct RawDowntime {
  RawStart trigger;
  int64_t duration_ms = 0;
  std::string note;
};

struct RawTable {
  int64_t encounter_id = 0;
  std::string name;
  std::vector<RawMechanic> mechanics;
  std::vector<RawPhase> phases;
  std::vector<RawDowntime> downtime;
};

// Gives messages such as "cannot read mechanics[2].spell_id: want a 64-bit integer, got string".
base::Error typeError(const std::string& where, std::string_view want, const Json& got) {
  return base::Errorf("cannot read {}: want {}, got {}", where, want, got.type_name());
}

// The member `key` of an object, or null when it is absent.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  // Folding null into absent here means field and list leave the output at its initial value in
  // both cases.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Top-level keys have an empty parent and stand alone, without a leading dot; deeper ones read
// like "phases[0].starts.on".
std::string childPath(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

base::Status readInt(const Json& j, const std::string& where, int64_t* out) {
  // Reached for null list elements, since member already filters null members: "effects": [7,
  // null] is read as 7 and 0.
  if (j.is_null()) return base::Ok();
  // The unsigned test must come first: the parser stores non-negative integers as unsigned, and
  // is_number_integer is true for those as well. Without the range check, 9223372036854775808
  // would turn negative in the cast.
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail("cannot read {}: {} overflows a 64-bit integer", where, v);
    }
    *out = static_cast<int64_t>(v);
    return base::Ok();
  }
  if (j.is_number_integer()) {
    *out = j.get<int64_t>();
    return base::Ok();
  }
  // The test is on how the number was stored, not on its value, so 5.0 is refused as well as 5.5.
  if (j.is_number_float()) return base::Fail("cannot read {}: want a 64-bit integer, got a fraction", where);
  return std::unexpected(typeError(where, "a 64-bit integer", j));
}

base::Status readDouble(const Json& j, const std::string& where, double* out) {
  if (j.is_null()) return base::Ok();
  // Integers pass too, so both 50 and 50.5 are accepted.
  if (!j.is_number()) return std::unexpected(typeError(where, "a number", j));
  *out = j.get<double>();
  return base::Ok();
}

base::Status readText(const Json& j, const std::string& where, std::string* out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_string()) return std::unexpected(typeError(where, "a text", j));
  *out = j.get<std::string>();
  return base::Ok();
}

// Reads `key` of `object` with `read` when it is present.
template <typename T, typename Read>
base::Status field(const Json& object, const std::string& parent, std::string_view key, T* out, Read read) {
  const Json* j = member(object, key);
  if (j == nullptr) return base::Ok();
  return read(*j, childPath(parent, key), out);
}

base::Status expectObject(const Json& j, const std::string& where) {
  // Null passes as an empty object, so the readers below test is_null themselves and return early
  // with the record still at its zero values.
  if (j.is_null() || j.is_object()) return base::Ok();
  return std::unexpected(typeError(where.empty() ? std::string("the table") : where, "an object", j));
}

// Reads a list member whose elements are read by `read` into a fresh T each.
template <typename T, typename Read>
base::Status list(const Json& object, const std::string& parent, std::string_view key, std::vector<T>* out,
                  Read read) {
  const Json* j = member(object, key);
  if (j == nullptr) return base::Ok();
  std::string where = childPath(parent, key);
  if (!j->is_array()) return std::unexpected(typeError(where, "a list", *j));
  out->reserve(j->size());
  for (size_t i = 0; i < j->size(); ++i) {
    // A fresh value for each element keeps keys missing from one element from inheriting what the
    // previous one held. A null element is still appended, as zeros, so list positions match the
    // file and validate reports the same index.
    T value{};
    if (auto st = read((*j)[i], fmt::format("{}[{}]", where, i), &value); !st) return st;
    out->push_back(std::move(value));
  }
  return base::Ok();
}

base::Status readStart(const Json& j, const std::string& where, RawStart* out) {
  // For null, st is Ok here, so this one return serves both the failure and the nothing-to-read
  // case.
  if (auto st = expectObject(j, where); !st || j.is_null()) return st;
  if (auto st = field(j, where, "spell_id", &out->spell_id, readInt); !st) return st;
  if (auto st = field(j, where, "on", &out->on, readText); !st) return st;
  return field(j, where, "health_pct", &out->health_pct, readDouble);
}

base::Status readMechanic(const Json& j, const std::string& where, RawMechanic* out) {
  if (auto st = expectObject(j, where); !st || j.is_null()) return st;
  if (auto st = field(j, where, "spell_id", &out->spell_id, readInt); !st) return st;
  if (auto st = field(j, where, "name", &out->name, readText); !st) return st;
  if (auto st = field(j, where, "kind", &out->kind, readText); !st) return st;
  if (auto st = field(j, where, "note", &out->note, readText); !st) return st;
  if (auto st = list(j, where, "effects", &out->effects, readInt); !st) return st;
  return field(j, where, "role", &out->role, readText);
}

base::Status readPhase(const Json& j, const std::string& where, RawPhase* out) {
  if (auto st = expectObject(j, where); !st || j.is_null()) return st;
  if (auto st = field(j, where, "name", &out->name, readText); !st) return st;
  return field(j, where, "starts", &out->starts, readStart);
}

base::Status readDowntime(const Json& j, const std::string& where, RawDowntime* out) {
  if (auto st = expectObject(j, where); !st || j.is_null()) return st;
  if (auto st = field(j, where, "trigger", &out->trigger, readStart); !st) return st;
  if (auto st = field(j, where, "duration_ms", &out->duration_ms, readInt); !st) return st;
  return field(j, where, "note", &out->note, readText);
}

base::Result<RawTable> decode(std::string_view text) {
  Json doc;
  // The parser reports malformed text by throwing; it is turned into an error value here so that
  // callers only deal with Result.
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return base::Fail("{}", e.what());
  }
  RawTable raw;
  const std::string top;
  if (auto st = expectObject(doc, top); !st) return std::unexpected(st.error());
  // A document that is just null decodes without error to an all-zero record, which validate then
  // refuses for its encounter_id.
  if (doc.is_null()) return raw;
  if (auto st = field(doc, top, "encounter_id", &raw.encounter_id, readInt); !st) return std::unexpected(st.error());
  if (auto st = field(doc, top, "name", &raw.name, readText); !st) return std::unexpected(st.error());
  if (auto st = list(doc, top, "mechanics", &raw.mechanics, readMechanic); !st) return std::unexpected(st.error());
  if (auto st = list(doc, top, "phases", &raw.phases, readPhase); !st) return std::unexpected(st.error());
  if (auto st = list(doc, top, "downtime", &raw.downtime, readDowntime); !st) return std::unexpected(st.error());
  return raw;
}

// ---- Validation -----------------------------------------------------------------------------------

base::Result<PhaseStart> checkStart(const RawStart& raw) {
  PhaseStart start;
  start.SpellID = raw.spell_id;
  start.HealthPct = raw.health_pct;
  if (raw.spell_id > 0) {
    std::optional<SpellEvent> on = spellEventFromString(raw.on);
    if (!on) {
      return base::Fail("on {} is not cast_start, cast_success, aura_applied or aura_removed", base::Quote(raw.on));
    }
    // Zero is the not-given value, so any other number counts as a second trigger, even one
    // outside the valid range.
    if (raw.health_pct != 0) return base::Fail("starts on a spell or on a health percentage, not both");
    start.On = *on;
    return start;
  }
  // 100 is allowed and 0 is not: 30 passes, while 0 and 100.5 fall through to the error at the
  // end. A missing "starts" or "trigger" object arrives as all zeros and ends there too.
  if (raw.health_pct > 0 && raw.health_pct <= 100) {
    if (!raw.on.empty()) return base::Fail("on belongs to a spell trigger; a health trigger takes none");
    return start;
  }
  return base::Fail("starts must name a spell_id with on, or a health_pct above 0 and at most 100");
}

// Takes the raw record by value so that its texts and lists can be moved into the table instead of
// copied.
base::Result<Table> validate(RawTable raw) {
  if (raw.encounter_id <= 0) return base::Fail("mechanics: encounter_id must be positive");
  Table table;
  table.EncounterID = raw.encounter_id;
  table.Name = std::move(raw.name);

  table.Mechanics.reserve(raw.mechanics.size());
  for (size_t i = 0; i < raw.mechanics.size(); ++i) {
    RawMechanic& m = raw.mechanics[i];
    if (m.spell_id <= 0) return base::Fail("mechanics[{}]: spell_id must be positive", i);
    std::optional<Kind> kind = KindFromString(m.kind);
    if (!kind) {
      return base::Fail("mechanics[{}]: kind {} is not avoidable, unavoidable, interrupt or dispel", i,
                        base::Quote(m.kind));
    }
    // Searches the mechanics accepted so far, so it must run before the push_back below. With ids
    // 10, 20, 10 the third finds the first and the message names mechanics[2].
    if (table.Lookup(m.spell_id) != nullptr) {
      return base::Fail("mechanics[{}]: spell_id {} is listed twice", i, m.spell_id);
    }
    table.Mechanics.push_back(Mechanic{.SpellID = m.spell_id,
                                       .Name = std::move(m.name),
                                       .Kind = *kind,
                                       .Note = std::move(m.note),
                                       .Effects = std::move(m.effects),
                                       .Role = std::move(m.role)});
  }

  table.Phases.reserve(raw.phases.size());
  for (size_t j = 0; j < raw.phases.size(); ++j) {
    RawPhase& p = raw.phases[j];
    if (p.name.empty()) return base::Fail("phases[{}]: name is required", j);
    base::Result<PhaseStart> starts = checkStart(p.starts);
    // Puts the index in front of a message from checkStart, which does not know which entry it was
    // given.
    if (!starts) return base::Fail(base::Wrapf(starts.error(), "phases[{}]", j));
    table.Phases.push_back(Phase{.Name = std::move(p.name), .Starts = *starts});
  }

  table.Downtime.reserve(raw.downtime.size());
  for (size_t k = 0; k < raw.downtime.size(); ++k) {
    RawDowntime& d = raw.downtime[k];
    // An absent duration was read as 0, so this also makes the key mandatory.
    if (d.duration_ms <= 0) return base::Fail("downtime[{}]: duration_ms must be positive", k);
    base::Result<PhaseStart> trigger = checkStart(d.trigger);
    if (!trigger) return base::Fail(base::Wrapf(trigger.error(), "downtime[{}]", k));
    table.Downtime.push_back(
        mechanics::Downtime{.Trigger = *trigger, .DurationMS = d.duration_ms, .Note = std::move(d.note)});
  }
  return table;
}

// Flushes before abort, which need not write out buffered output itself.
[[noreturn]] void die(const base::Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  std::fflush(stderr);
  std::abort();
}

// A broken built-in table is a programming error: stop before anything else runs.
const bool kBuiltinsChecked = [] {
  // Runs during static initialisation, so nothing it reaches may depend on dynamically initialised
  // objects in other source files, whose order is not fixed.
  if (base::Status st = CheckBuiltins(); !st) die(st.error());
  return true;
}();

}  // namespace

std::string_view String(Kind kind) {
  auto i = static_cast<size_t>(kind);
  // A value outside the enum gives an empty text instead of reading past the array; a negative one
  // becomes a huge index and is caught by the same test.
  return i < std::size(kKindNames) ? kKindNames[i] : std::string_view();
}

std::optional<Kind> KindFromString(std::string_view text) {
  for (size_t i = 0; i < std::size(kKindNames); ++i) {
    if (kKindNames[i] == text) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::string_view String(SpellEvent on) {
  auto i = static_cast<size_t>(on);
  return i < std::size(kSpellEventNames) ? kSpellEventNames[i] : std::string_view();
}

// Without listed effects, the mechanic's own spell id is the single effect. Either way the span
// points into this Mechanic and must not outlive it or a change to Effects.
std::span<const int64_t> Mechanic::EffectIDs() const {
  if (!Effects.empty()) return Effects;
  return std::span<const int64_t>(&SpellID, 1);
}

// A linear scan; validate refuses duplicate ids, so in a parsed table the first match is the only
// one. The pointer leads into Mechanics and dangles once that vector reallocates or the table is
// destroyed.
const Mechanic* Table::Lookup(int64_t spell_id) const {
  for (const Mechanic& m : Mechanics) {
    if (m.SpellID == spell_id) return &m;
  }
  return nullptr;
}

base::Result<Table> Parse(std::string_view json) {
  base::Result<RawTable> raw = decode(json);
  // Only decoding errors get the prefix here; those of validate are returned as they are.
  if (!raw) return std::unexpected(base::Wrap(raw.error(), "mechanics"));
  return validate(std::move(*raw));
}

// Parses the file anew on each call and hands the caller its own Table. Nullopt means only that no
// built-in file has this id; a table that fails to parse ends the process instead.
std::optional<Table> Load(int64_t encounter_id) {
  (void)kBuiltinsChecked;
  const std::string name = fmt::format("{}.json", encounter_id);
  for (const internal::File& file : internal::EmbeddedTables()) {
    if (file.name != name) continue;
    base::Result<Table> table = Parse(file.data);
    if (!table) die(table.error());
    return std::move(*table);
  }
  return std::nullopt;
}

base::Status CheckBuiltins() { return internal::CheckTables(internal::EmbeddedTables()); }

namespace internal {

// Stops at the first bad file; an empty list passes.
base::Status CheckTables(std::span<const File> files) {
  for (const File& file : files) {
    const std::string path = fmt::format("tables/{}", file.name);
    base::Result<Table> table = Parse(file.data);
    if (!table) return base::Fail(base::Wrapf(table.error(), "mechanics: {}", path));
    // Rebuilt from the parsed id in the same form Load searches for, so the match is exact: a
    // table for encounter 7 must be "7.json", and "07.json" is refused.
    const std::string want = fmt::format("{}.json", table->EncounterID);
    if (file.name != want) {
      return base::Fail("mechanics: {} holds encounter {}, so it must be named {}", path, table->EncounterID, want);
    }
  }
  return base::Ok();
}

}  // namespace internal

}  // namespace logs::engine::mechanics
