// The settings file "config.json" in the data home: what the companion talks to, the device token when
// the settings file keeps it, the player's game folders and report choices.
//
//   auto cfg = config::Load(dirs.ConfigFile());   // defaults when the file is missing
//   cfg->ReportVisibility = "guild";
//   config::Save(dirs.ConfigFile(), *cfg);        // atomic replacement, mode 0600
//
// The file can hold the device token, so it is written with mode 0600 and its content never reaches the
// log or an error text: read and validation failures name the path and the key, never a value from the
// file other than a rejected URL scheme or visibility word.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "companion/internal/character/character.h"

namespace config {

// The allowed report visibilities, in the order the validation message lists them.
inline constexpr std::array<std::string_view, 4> kReportVisibilities = {"public", "unlisted", "private", "guild"};

// The service addresses a fresh install talks to (set when the program is built).
std::string_view DefaultAPIBaseURL();
std::string_view DefaultSiteBaseURL();

struct Config {
  std::string APIBaseURL;                                   // "api_base_url"
  std::string SiteBaseURL;                                  // "site_base_url"
  std::string DeviceToken;                                  // "device_token", always written
  std::string AccountLabel;                                 // "account_label", left out when empty
  std::vector<std::string> WoWPaths;                        // "wow_paths", game folders the player added
  std::string ReportVisibility;                             // "report_visibility", one of kReportVisibilities
  std::optional<character::Character> LoggingCharacter;     // "logging_character"; absent: found automatically
  std::optional<bool> KeepAddonUpdated;                     // "keep_addon_updated"; absent: on

  // Checks "api_base_url", then "site_base_url", then the visibility; the first failure.
  base::Status Validate() const;
  // KeepAddonUpdated when present, else true.
  bool AddonUpdates() const { return KeepAddonUpdated.value_or(true); }

  bool operator==(const Config&) const = default;
};

// The built-in addresses, no token, no label, no folders, "public", automatic character, addon updates on.
Config Default();

// Reads the settings file. A missing file gives Default() and writes nothing. Keys missing from the file
// or holding null keep their defaults (a null "wow_paths" is the empty list); unknown keys are ignored.
// Failures: "read <path>: ...", "parse <path>: ...", "<path>: <validation message>".
base::Result<Config> Load(const std::filesystem::path& path);

// The file's bytes: JSON indented by two spaces in field order with a final newline; "account_label",
// "logging_character" and "keep_addon_updated" are left out when empty or absent.
std::string Encode(const Config& cfg);

// Validates, then replaces the file atomically through a temporary ".config-*.json" in the same folder
// (flushed, mode 0600, renamed over the target, folder flushed). The validation failure or the file
// system's failure is returned as it is; nothing is written on a validation failure.
base::Status Save(const std::filesystem::path& path, const Config& cfg);

}  // namespace config
