// Helpers for the decoder's tests: building lines and naming an event's fields in tables.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logs/engine/event/event.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"

namespace logs::engine::event::testing {

// Fields of typical lines.
inline const std::string kUnits =
    "Player-1-0A,\"Src-Realm\",0x514,0x0,Creature-0-1-2-3-4-5,\"Dummy\",0xa48,0x80000000";
// Three fields in one string: Join takes it as a single part, and the commas inside it separate
// the fields.
inline const std::string kSpell = "133,\"Fireball\",0x4";
// A 19-field advanced block: InfoGUID, OwnerGUID, hp 100/200, AP 1, SP 2, armor 3, versatility 4,
// unknown8 5, absorb 6, power type 0, power 50/100, cost 7, x 1.5, y 2.5, map 184, facing 3.25, level 70.
inline const std::string kAdv19 = "Player-1-0A,0000000000000000,100,200,1,2,3,4,5,6,0,50,100,7,1.5,2.5,184,3.25,70";
// A 17-field block: as above without versatility and unknown8.
inline const std::string kAdv17 = "Player-1-0A,0000000000000000,100,200,1,2,3,6,0,50,100,7,1.5,2.5,184,3.25,70";

// This stamp has a year, four fractional digits and an offset. kStamp16 has neither year nor
// offset, so a line built with it needs its year from a base time such as Base2024.
inline const std::string kStamp22 = "4/21/2024 21:15:47.1234-4";
inline const std::string kStamp16 = "4/21 21:15:47.123";

// "stamp  a,b,c": a log line from its stamp and its fields.
inline std::string Join(std::string_view stamp, std::initializer_list<std::string_view> parts) {
  std::string out(stamp);
  // An empty stamp adds no separator: Join("", {"a", "b"}) gives "a,b" alone.
  if (!out.empty()) out += "  ";
  bool first = true;
  for (std::string_view p : parts) {
    // The flag is needed because out may already hold the stamp, so testing it for emptiness would
    // not find the first part. An empty part still takes its comma: {"a", "", "b"} gives "a,,b".
    if (!first) out += ',';
    first = false;
    out += p;
  }
  return out;
}

// The product is about 1.7e18 nanoseconds, which fits a signed 64-bit integer; the LL suffixes
// keep the multiplication at that width.
inline base::Time Base2024() { return base::Time::FromUnixNanos(1711929600LL * 1'000'000'000LL); }  // 2024-04-01

// The value of one named field as text, so that tables can list expectations: an absent OptInt or
// OptBool reads "-", texts read as they are, "Kind" reads the kind's name.
inline std::string FieldText(const Event& e, std::string_view key) {
  auto opt = [](const OptInt& v) { return v.OK ? std::to_string(v.V) : std::string("-"); };
  auto optb = [](const OptBool& v) { return v.OK ? std::string(v.V ? "true" : "false") : std::string("-"); };
  // The return type is spelled out because the branches return both std::string and a string
  // literal, which deduction would reject.
  auto unit = [](const Unit& u, std::string_view part) -> std::string {
    if (part == "GUID") return std::string(u.GUID);
    if (part == "Name") return std::string(u.Name);
    // Numbers print in decimal, so a table expects "1300" for flags logged as 0x514.
    if (part == "Flags") return std::to_string(u.Flags);
    if (part == "Raid") return std::to_string(u.Raid);
    return "?";
  };
  auto spell = [](const Spell& s, std::string_view part) -> std::string {
    if (part == "ID") return std::to_string(s.ID);
    if (part == "Name") return std::string(s.Name);
    if (part == "School") return std::to_string(s.School);
    return "?";
  };
  // Splits at the first dot: "Source.GUID" gives head "Source" and part "GUID". Without a dot,
  // npos makes the head the whole key and leaves the part empty. Heads that take no part, such as
  // "Amount", ignore whatever follows the dot.
  auto dot = key.find('.');
  std::string_view head = key.substr(0, dot);
  std::string_view part = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  if (head == "Kind") return std::string(String(e.Kind));
  if (head == "Name") return std::string(e.Name);
  if (head == "Error") return std::string(e.Error);
  if (head == "Raw") return std::string(e.Raw);
  if (head == "Time") return e.Time.RFC3339();
  if (head == "Source") return unit(e.Source, part);
  if (head == "Dest") return unit(e.Dest, part);
  if (head == "ExtraUnit") return unit(e.ExtraUnit, part);
  if (head == "Spell") return spell(e.Spell, part);
  if (head == "ExtraSpell") return spell(e.ExtraSpell, part);
  // The values below are read whether or not the block is marked OK, so a table that cares about
  // its presence has to list "Adv.OK" too.
  if (head == "Adv") {
    const Advanced& a = e.Adv;
    if (part == "OK") return a.OK ? "true" : "false";
    if (part == "InfoGUID") return std::string(a.InfoGUID);
    if (part == "OwnerGUID") return std::string(a.OwnerGUID);
    const std::pair<std::string_view, int64_t> ints[] = {
        {"CurrentHP", a.CurrentHP}, {"MaxHP", a.MaxHP}, {"AttackPower", a.AttackPower},
        {"SpellPower", a.SpellPower}, {"Armor", a.Armor}, {"Versatility", a.Versatility},
        {"Unknown8", a.Unknown8}, {"Absorb", a.Absorb}, {"PowerType", a.PowerType},
        {"CurrentPower", a.CurrentPower}, {"MaxPower", a.MaxPower}, {"PowerCost", a.PowerCost},
        {"UIMapID", a.UIMapID}, {"Level", a.Level}};
    for (const auto& [k, v] : ints) {
      if (k == part) return std::to_string(v);
    }
    // The "{}" format gives the shortest text that reads back as the same number, so 1.5 is "1.5";
    // std::to_string would give "1.500000".
    if (part == "PositionX") return fmt::format("{}", a.PositionX);
    if (part == "PositionY") return fmt::format("{}", a.PositionY);
    if (part == "Facing") return fmt::format("{}", a.Facing);
    return "?";
  }
  // These names are matched against the head, so "School" is the event's own value while
  // "Spell.School" was answered above. Likewise "PowerType" can read "-", but "Adv.PowerType" is a
  // plain number.
  const std::pair<std::string_view, const OptInt*> ints[] = {
      {"Amount", &e.Amount}, {"BaseAmount", &e.BaseAmount}, {"Overkill", &e.Overkill},
      {"School", &e.School}, {"Resisted", &e.Resisted}, {"Blocked", &e.Blocked},
      {"Absorbed", &e.Absorbed}, {"Overheal", &e.Overheal}, {"Total", &e.Total},
      {"Stacks", &e.Stacks}, {"PowerType", &e.PowerType}, {"MaxPower", &e.MaxPower},
      {"OverEnergize", &e.OverEnergize}, {"ItemID", &e.ItemID}};
  for (const auto& [k, v] : ints) {
    if (k == head) return opt(*v);
  }
  const std::pair<std::string_view, const OptBool*> bools[] = {
      {"Critical", &e.Critical}, {"Glancing", &e.Glancing}, {"Crushing", &e.Crushing}, {"OffHand", &e.OffHand}};
  for (const auto& [k, v] : bools) {
    if (k == head) return optb(*v);
  }
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"MissType", e.MissType}, {"AuraType", e.AuraType}, {"FailedType", e.FailedType},
      {"EnvType", e.EnvType}, {"ItemName", e.ItemName}, {"Scope", e.Scope}, {"Supporter", e.Supporter}};
  for (const auto& [k, v] : texts) {
    if (k == head) return std::string(v);
  }
  if (head == "Encounter") {
    // A missing encounter reads "none" for every part, even an unknown one. When it is present,
    // the bare key "Encounter" reads "?", so presence is checked through a part such as
    // "Encounter.ID". Zone follows the same rule.
    if (!e.Encounter) return "none";
    const Encounter& x = *e.Encounter;
    if (part == "ID") return std::to_string(x.ID);
    if (part == "Name") return x.Name;
    if (part == "Difficulty") return std::to_string(x.Difficulty);
    if (part == "Size") return std::to_string(x.Size);
    if (part == "InstanceID") return std::to_string(x.InstanceID);
    if (part == "Kill") return x.Kill ? "true" : "false";
    return "?";
  }
  if (head == "Zone") {
    if (!e.Zone) return "none";
    const Zone& z = *e.Zone;
    if (part == "ID") return std::to_string(z.ID);
    if (part == "Name") return z.Name;
    if (part == "Difficulty") return std::to_string(z.Difficulty);
    if (part == "MinX") return fmt::format("{}", z.MinX);
    if (part == "MaxX") return fmt::format("{}", z.MaxX);
    if (part == "MinY") return fmt::format("{}", z.MinY);
    if (part == "MaxY") return fmt::format("{}", z.MaxY);
    return "?";
  }
  if (head == "Combatant") return e.Combatant ? "yes" : "none";
  // An unknown key yields "?" rather than an empty text, so a misspelt name cannot match a row
  // that expects an empty field.
  return "?";
}

// Checks every (key, value) pair against the event.
inline void ExpectFields(const Event& e, const std::vector<std::pair<std::string, std::string>>& want) {
  // EXPECT_EQ does not stop the test, so one run reports every mismatch in the table; the key is
  // added because the two texts alone would not tell which field differs.
  for (const auto& [key, value] : want) EXPECT_EQ(FieldText(e, key), value) << "field " << key;
}

}  // namespace logs::engine::event::testing
