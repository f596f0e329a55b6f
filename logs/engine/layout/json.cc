// The JSON form of a Layout, as the session state stores it.
#include <climits>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_read.h"
#include "base/json_read.h"
#include "logs/engine/layout/layout.h"

namespace logs::engine::layout {
namespace {

using Json = nlohmann::ordered_json;

// An empty list is stored as null, and readInts turns null back into an empty list, so a round
// trip loses nothing.
void writeInts(base::json::Writer& w, const std::vector<int>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (int x : v) w.Int(x);
  w.EndArray();
}

// Keys come out in the map's iteration order, so the sorted tables of two equal layouts give the
// same text. The callback must write exactly one value, because its key is already out when it
// runs. An empty map becomes null, which readMap takes as no entries.
template <typename Map, typename Fn>
void writeMap(base::json::Writer& w, const Map& m, Fn&& value) {
  if (m.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    value(v);
  }
  w.EndObject();
}

// Readers: each checks the JSON type and names the key that failed.
base::Status readInt(const Json& j, const char* key, int* out) {
  auto it = j.find(key);
  // A missing key and a null both leave *out as the caller set it, so a freshly built Layout keeps
  // its default for that field.
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_number_integer()) return base::Fail("layout: {} is not a whole number", key);
  // Numbers held as unsigned are compared as uint64_t, because reading a huge one as int64_t would
  // wrap: 18446744073709551615 would become -1 and pass the signed check. As written, 2147483647
  // is accepted and 2147483648 fails.
  if (it->is_number_unsigned() ? it->get<uint64_t>() > uint64_t(INT_MAX)
                               : (it->get<int64_t>() < INT_MIN || it->get<int64_t>() > INT_MAX)) {
    return base::Fail("layout: {} is out of range", key);
  }
  *out = static_cast<int>(it->get<int64_t>());
  return base::Ok();
}

base::Status readBool(const Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Fail("layout: {} is not a boolean", key);
  *out = it->get<bool>();
  return base::Ok();
}

// Appends without clearing, so *out has to start empty. When an element fails, the ones before it
// stay in *out; fromJson then discards the whole Layout.
base::Status readInts(const Json& j, const std::string& what, std::vector<int>* out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_array()) return base::Fail("layout: {} is not a list", what);
  for (const Json& v : j) {
    if (!v.is_number_integer() || (v.is_number_unsigned() ? v.get<uint64_t>() > uint64_t(INT_MAX)
                                                          : (v.get<int64_t>() < INT_MIN || v.get<int64_t>() > INT_MAX))) {
      return base::Fail("layout: {} holds a value that is not a whole number in range", what);
    }
    out->push_back(static_cast<int>(v.get<int64_t>()));
  }
  return base::Ok();
}

template <typename Map, typename Fn>
base::Status readMap(const Json& j, const char* key, Map* out, Fn&& value) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_object()) return base::Fail("layout: {} is not an object", key);
  for (const auto& [k, v] : it->items()) {
    // operator[] creates the entry with default values before the reader runs. A reader that
    // accepts null therefore leaves a real entry behind: a Prefixes object holding SWING as null
    // gives SWING a count of 0.
    if (auto st = value(k, v, &(*out)[k]); !st) return st;
  }
  return base::Ok();
}

// Returns from the nearest enclosing function, so inside a lambda it ends that entry's reader and
// readMap passes the error on. Rewrapping the error as std::unexpected lets one macro serve
// functions returning Status and Result alike.
#define LW_TRY(expr)                 \
  if (auto st_ = (expr); !st_) {     \
    return std::unexpected(st_.error()); \
  }

// Stops at the first failure and returns no partial Layout. Keys it does not look for are ignored,
// and absent ones keep the defaults of the struct.
base::Result<Layout> fromJson(const Json& j) {
  if (!j.is_object()) return base::Fail("layout: not an object");
  Layout lay;
  if (auto it = j.find("Name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("layout: Name is not a string");
    lay.Name = it->get<std::string>();
  }
  LW_TRY(readInt(j, "Version", &lay.Version));
  LW_TRY(readInt(j, "ProjectID", &lay.ProjectID));
  LW_TRY(readInt(j, "Advanced", &lay.Advanced));
  LW_TRY(readBool(j, "StampYear", &lay.StampYear));
  LW_TRY(readBool(j, "StampZone", &lay.StampZone));
  LW_TRY(readMap(j, "Prefixes", &lay.Prefixes, [](const std::string& k, const Json& v, int* out) -> base::Status {
    // The bare number is wrapped in a one-key object so that readInt's type and range checks apply
    // to it. The error is replaced because readInt would name the key "v" instead of the map
    // entry.
    Json wrap = {{"v", v}};
    if (auto st = readInt(wrap, "v", out); !st) return base::Fail("layout: Prefixes[{}] is not a whole number", k);
    return base::Ok();
  }));
  LW_TRY(readMap(j, "Suffixes", &lay.Suffixes, [](const std::string& k, const Json& v, Suffix* s) -> base::Status {
    // Unlike a null prefix count, a null entry here is an error; leaving out single fields inside
    // the object is fine.
    if (!v.is_object()) return base::Fail("layout: Suffixes[{}] is not an object", k);
    LW_TRY(readInt(v, "Params", &s->Params));
    LW_TRY(readBool(v, "Advanced", &s->Advanced));
    LW_TRY(readInt(v, "AbsorbExtra", &s->AbsorbExtra));
    LW_TRY(readBool(v, "OffHand", &s->OffHand));
    LW_TRY(readBool(v, "BaseAmount", &s->BaseAmount));
    LW_TRY(readBool(v, "HealedToHP", &s->HealedToHP));
    LW_TRY(readBool(v, "Tag", &s->Tag));
    LW_TRY(readBool(v, "MissAmount", &s->MissAmount));
    LW_TRY(readBool(v, "AuraExtra", &s->AuraExtra));
    return base::Ok();
  }));
  LW_TRY(readMap(j, "Specials", &lay.Specials, [](const std::string& k, const Json& v, Special* s) -> base::Status {
    if (!v.is_object()) return base::Fail("layout: Specials[{}] is not an object", k);
    // A missing or null Widths leaves the list empty, and such a Special accepts no field count.
    if (auto it = v.find("Widths"); it != v.end()) return readInts(*it, "Specials[" + k + "].Widths", &s->Widths);
    return base::Ok();
  }));
  // Without this object the Combatant keeps its defaults, with Present false. An object that omits
  // the Present key ends up the same in that field.
  if (auto it = j.find("Combatant"); it != j.end() && !it->is_null()) {
    const Json& c = *it;
    if (!c.is_object()) return base::Fail("layout: Combatant is not an object");
    layout::Combatant& cb = lay.Combatant;
    LW_TRY(readBool(c, "Present", &cb.Present));
    LW_TRY(readInt(c, "Params", &cb.Params));
    LW_TRY(readInt(c, "SpecIndex", &cb.SpecIndex));
    LW_TRY(readInt(c, "TalentIndex", &cb.TalentIndex));
    LW_TRY(readInt(c, "PvPTalentIndex", &cb.PvPTalentIndex));
    LW_TRY(readInt(c, "BorrowIndex", &cb.BorrowIndex));
    LW_TRY(readInt(c, "GearIndex", &cb.GearIndex));
    LW_TRY(readInt(c, "AuraIndex", &cb.AuraIndex));
    LW_TRY(readMap(c, "StatIndex", &cb.StatIndex, [](const std::string& k, const Json& v, int* out) -> base::Status {
      Json wrap = {{"v", v}};
      if (auto st = readInt(wrap, "v", out); !st) return base::Fail("layout: StatIndex[{}] is not a whole number", k);
      return base::Ok();
    }));
    LW_TRY(readBool(c, "TalentsAreSpellIDs", &cb.TalentsAreSpellIDs));
  }
  LW_TRY(readBool(j, "Verified", &lay.Verified));
  LW_TRY(readMap(j, "WidthOverrides", &lay.WidthOverrides,
                 [](const std::string& k, const Json& v, std::vector<int>* out) -> base::Status {
                   // A null value still creates an override with an empty list. That differs from
                   // having no override: ComputeWidths finds the entry and returns no accepted
                   // widths.
                   return readInts(v, "WidthOverrides[" + k + "]", out);
                 }));
  return lay;
}

#undef LW_TRY

}  // namespace

// Writes the fields even when they hold their defaults. The key names must match those fromJson
// looks up: since absent keys are accepted there, a key renamed on one side would silently read
// back as the default.
std::string ToJSON(const Layout& lay) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject();
  w.Key("Name").String(lay.Name);
  w.Key("Version").Int(lay.Version);
  w.Key("ProjectID").Int(lay.ProjectID);
  w.Key("Advanced").Int(lay.Advanced);
  w.Key("StampYear").Bool(lay.StampYear);
  w.Key("StampZone").Bool(lay.StampZone);
  w.Key("Prefixes");
  writeMap(w, lay.Prefixes, [&](int v) { w.Int(v); });
  w.Key("Suffixes");
  writeMap(w, lay.Suffixes, [&](const Suffix& s) {
    w.BeginObject();
    w.Key("Params").Int(s.Params);
    w.Key("Advanced").Bool(s.Advanced);
    w.Key("AbsorbExtra").Int(s.AbsorbExtra);
    w.Key("OffHand").Bool(s.OffHand);
    w.Key("BaseAmount").Bool(s.BaseAmount);
    w.Key("HealedToHP").Bool(s.HealedToHP);
    w.Key("Tag").Bool(s.Tag);
    w.Key("MissAmount").Bool(s.MissAmount);
    w.Key("AuraExtra").Bool(s.AuraExtra);
    w.EndObject();
  });
  w.Key("Specials");
  writeMap(w, lay.Specials, [&](const Special& s) {
    w.BeginObject();
    w.Key("Widths");
    writeInts(w, s.Widths);
    w.EndObject();
  });
  const layout::Combatant& c = lay.Combatant;
  w.Key("Combatant").BeginObject();
  w.Key("Present").Bool(c.Present);
  w.Key("Params").Int(c.Params);
  w.Key("SpecIndex").Int(c.SpecIndex);
  w.Key("TalentIndex").Int(c.TalentIndex);
  w.Key("PvPTalentIndex").Int(c.PvPTalentIndex);
  w.Key("BorrowIndex").Int(c.BorrowIndex);
  w.Key("GearIndex").Int(c.GearIndex);
  w.Key("AuraIndex").Int(c.AuraIndex);
  w.Key("StatIndex");
  writeMap(w, c.StatIndex, [&](int v) { w.Int(v); });
  w.Key("TalentsAreSpellIDs").Bool(c.TalentsAreSpellIDs);
  w.EndObject();
  w.Key("Verified").Bool(lay.Verified);
  w.Key("WidthOverrides");
  writeMap(w, lay.WidthOverrides, [&](const std::vector<int>& v) { writeInts(w, v); });
  w.EndObject();
  return out;
}

// The readers report bad input through Status; the catch turns exceptions thrown by the JSON
// library into the same kind of failure, so callers have one error path. Other exceptions pass
// through.
base::Result<Layout> LayoutFromJSONValue(const nlohmann::ordered_json& json) {
  try {
    return fromJson(json);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("layout: {}", e.what());
  }
}

base::Result<Layout> LayoutFromJSON(std::string_view text) {
  try {
    // Parsing happens inside the try, so a library exception raised by malformed text is reported
    // as a layout failure too.
    return fromJson(base::json::Parse(text));
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("layout: {}", e.what());
  }
}

}  // namespace logs::engine::layout
