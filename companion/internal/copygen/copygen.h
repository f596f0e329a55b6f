// The player-facing texts: every sentence the companion shows or sends comes from the copy table
// (companion/internal/app/copy.json), generated at build time into the constants below (copy_gen.h)
// and into the window page's copy_gen.js, so the two sides always hold the same words.
//
// Texts carry markers such as "{name}"; Fill puts values in their place, Count chooses a plural form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace copygen {

// A text that depends on a number: `one` for exactly 1, `other` (holding the marker named by `count`)
// for every other number.
struct Plural {
  std::string_view count;
  std::string_view one;
  std::string_view other;
};

// One row of the table: a text, or a plural form when `plural` is set.
struct Entry {
  std::string_view key;
  std::string_view text;
  const Plural* plural;
};

}  // namespace copygen

#include "companion/internal/copygen/copy_gen.h"

namespace copygen {

// A marker written with its braces ("{name}") and the value that takes its place.
using Marker = std::pair<std::string_view, std::string_view>;

// The text with every occurrence of each given marker replaced by its value, in one pass from the
// start: where two given markers begin at the same place the one given first wins, values are never
// scanned again, and markers not given (and any other brace) stay as they are. An empty marker is
// ignored.
std::string Fill(std::string_view text, std::span<const Marker> markers);
inline std::string Fill(std::string_view text, std::initializer_list<Marker> markers) {
  return Fill(text, std::span<const Marker>(markers.begin(), markers.size()));
}

// `one` when n is 1, else `other`, with the count marker filled with n in decimal.
std::string Count(const Plural& plural, int64_t n);

// The name split at every hyphen and blank, empty pieces dropped, joined with one blank:
// "Bow-Jackzon" is "Bow Jackzon".
std::string SpacedName(std::string_view name);

// The table's entry under `key`, or null.
const Entry* Find(std::string_view key);

// "Uploading your fights as they end · logging as <name>", the name spaced by SpacedName.
std::string CopyLoggingSubAs(std::string_view name);
// "The site refused the last character list: <reason>".
std::string CopySiteRefused(std::string_view reason);
// A version line of a release family: state "ready" ("Addon 2.0.16 ready · installs when the game
// closes"), "installed" ("… installed · takes effect at your next login"), anything else ("Data
// 2026.11.09 · up to date").
std::string CopyVersionLine(std::string_view name, std::string_view version, std::string_view state);
// "Addon not found in <folder>", the folder being the install's flavour name.
std::string CopyAddonNotFound(std::string_view folder);
// "Install the addon into <folder>": the label of an install offer.
std::string CopyInstallAddon(std::string_view folder);
// "<folder>: <line>": a version line of one of several installs that have the addon.
std::string CopyForInstall(std::string_view folder, std::string_view line);

}  // namespace copygen
