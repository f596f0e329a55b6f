// Failures of the operations the window can start. Every such failure is a Fault carrying a failure
// code; the code alone decides the player's sentence and the HTTP status the window API answers with,
// while the error inside goes to the log only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace app {

// The failure codes.
inline constexpr std::string_view kCodeBadCode = "bad_code";
inline constexpr std::string_view kCodeEmptyCode = "empty_code";
inline constexpr std::string_view kCodeOffline = "offline";
inline constexpr std::string_view kCodeServer = "server";
inline constexpr std::string_view kCodeSave = "save";
inline constexpr std::string_view kCodeNotWoWFolder = "not_wow_folder";
inline constexpr std::string_view kCodeKnownFolder = "known_folder";
inline constexpr std::string_view kCodeNoPicker = "no_picker";
inline constexpr std::string_view kCodeBadCharacter = "bad_character";
inline constexpr std::string_view kCodeSettings = "settings";
inline constexpr std::string_view kCodeAlreadyConnected = "already_connected";
inline constexpr std::string_view kCodeNoConnect = "no_connect";
inline constexpr std::string_view kCodeBadURL = "bad_url";
inline constexpr std::string_view kCodeNoBrowser = "no_browser";
inline constexpr std::string_view kCodeBadRequest = "bad_request";
inline constexpr std::string_view kCodeNotAdded = "not_added";
inline constexpr std::string_view kCodeNotPaired = "not_paired";
inline constexpr std::string_view kCodeInternal = "internal";
inline constexpr std::string_view kCodeGameRunning = "game_running";
inline constexpr std::string_view kCodeAddonDownload = "addon_download";
inline constexpr std::string_view kCodeAddonInstall = "addon_install";

// The failure of a window-facing operation. It travels inside a base::Error (made by fault());
// find it with err.As<app::Fault>().
struct Fault {
  std::string Code;
  std::optional<base::Error> Err;  // the underlying error, when there is one

  // The code alone, or the code, ": " and the underlying error's text.
  std::string Text() const;
};

// The error that carries a Fault. Its text is the Fault's; the underlying error stays reachable through
// it, so err.Is(...) and err.As<...>() still find what `err` holds (a folder refusal, the service's
// answer).
base::Error fault(std::string_view code, std::optional<base::Error> err = std::nullopt);

// One row of the failure table.
struct FailureCode {
  std::string_view code;
  int status;                 // the window API's HTTP status
  std::string_view sentence;  // what the player is told
};
std::span<const FailureCode> FailureCodes();

// The player's sentence for a code; a code the table lacks gets the sentence of "internal".
std::string_view Message(std::string_view code);

// The code of the Fault inside `err`, else `fallback`.
std::string codeOf(const base::Error& err, std::string_view fallback);

// The HTTP status of a failed window action: by the code of its Fault ("internal" when it has none,
// so a plain error is 500); a code the table lacks is 400.
int statusOf(const base::Error& err);

// The code for a failed request to the service, given the HTTP status of the service's answer that
// the failure carries: none (no connection, a time-out, a cancellation, any other plain failure) is
// "offline"; below 400, 500 or more, 408 and 429 are "server"; every other 4xx is `fallback`.
std::string netCodeForStatus(std::optional<int> answered, std::string_view fallback);

// netCode over an error: `Answer` is the detail type in which the site client carries the service's
// answer (a struct with an int `Status`); the failure counts as answered when err.As<Answer>() finds
// one. The application object uses netCode<client::Error>.
template <typename Answer>
std::string netCode(const base::Error& err, std::string_view fallback) {
  const Answer* answer = err.template As<Answer>();
  return netCodeForStatus(answer != nullptr ? std::optional<int>(answer->Status) : std::nullopt, fallback);
}

}  // namespace app
