// What the in-game addon leaves in its saved variables for the companion: character exports and its
// outbox of requests to the service.
#pragma once

#include <string>

namespace addon {

// One character export: the opaque export code the addon wrote, with the character it describes.
// JSON keys "name", "ruleset", "region", "export".
struct Export {
  std::string Name;
  std::string Ruleset;  // the realm's name as the addon wrote it
  std::string Region;
  std::string Code;     // JSON key "export"

  bool operator==(const Export&) const = default;
};

// What the addon asks the service to do, read from one saved-variables file. Only Body (the outbox as
// raw JSON text) goes to the service; the other fields tell outboxes apart.
struct Outbox {
  std::string Character;
  std::string SavedAt;
  std::string RequestedAt;
  std::string RosterHash;
  std::string RaidAnswerHash;
  std::string Body;

  // What tells two outboxes apart: SavedAt|RequestedAt|RosterHash, then |RaidAnswerHash when there is one.
  std::string key() const;
};

}  // namespace addon
