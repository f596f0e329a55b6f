// Who wrote the combat log: the logging player found in the unit registry (`Detect`), and that name
// matched against the characters the in-game addon exported (`Judge`).
//
//   auto who = logger::Detect(session.Units().Players());
//   if (who) {
//     logger::Judgement j = logger::Judge(who->Name, who->Realm, who->Class, records);
//     if (j.Reason == logger::KnownCharacter) report.LoggingCharacter = j.Character;
//     else log.Info(logger::Unmatched(j.Reason, who->Name));
//   }
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "companion/internal/addon/export.h"
#include "companion/internal/character/character.h"
#include "logs/engine/units/units.h"

namespace logger {

// One exported character as matching input (memory only).
struct Record {
  std::string Name;       // as exported
  std::string Realm;      // the export's ruleset text, used as the realm and for the ruleset
  std::string Region;     // the export's region
  std::string Class;      // read from the export code, or empty
  bool Preferred = false;  // exported from the preferred place (the install whose logs are watched)

  bool operator==(const Record&) const = default;
};

// The verdict of Judge.
enum Reason : int {
  KnownCharacter = 0,  // exactly one exported character fits; the Character is filled
  NotExported = 1,     // no exported character has the detected name
  NoRealmMatch = 2,    // characters with that name exist, but none or several fit, or the one left is not valid
};

// The info line for a verdict other than KnownCharacter, naming the detected name; "" for KnownCharacter.
std::string Unmatched(Reason reason, std::string_view name);

// A unit name as the log writes it, cut into the character's name and realm.
struct NameRealm {
  std::string Name;
  std::string Realm;

  bool operator==(const NameRealm&) const = default;
};

// "Thrall-Area 52" -> {"Thrall", "Area52"}; "Name-Realm-" -> {"Name", "Realm"}; "Name" -> {"Name", ""};
// "Ann Marie-Some-Realm" -> {"Ann Marie Some", "Realm"}.
NameRealm Split(std::string_view log_name);

// The logging player as found in the log.
struct Detected {
  std::string Name;
  std::string Realm;
  std::string Class;  // only a class the log's combatant information states; else empty

  bool operator==(const Detected&) const = default;
};

// Among the registry's players (`Registry::Players()`, in GUID order): the player units without an owner
// whose unit flags carry the "mine" bit (0x1), the one seen last (equal times: the earlier in the list).
// nullopt when none qualifies or its name part is empty.
std::optional<Detected> Detect(std::span<const logs::engine::units::Unit> players);

// One Record per export, in order; `preferred` marks them all.
std::vector<Record> Records(std::span<const addon::Export> exports, bool preferred);

struct Judgement {
  character::Character Character;  // filled only for KnownCharacter
  logger::Reason Reason = NotExported;

  bool operator==(const Judgement&) const = default;
};

// Looks the detected name up among the records: by name (ignoring case and runs of white space; a
// one-word name also matches a record's first word), then keeping only records whose class is empty or
// equal to `cls`, then narrowing by realm and by the preferred flag where that leaves at least one.
Judgement Judge(std::string_view name, std::string_view realm, std::string_view cls, std::span<const Record> records);

}  // namespace logger
