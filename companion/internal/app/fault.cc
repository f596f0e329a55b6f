/*
 * Builds coded failures and turns a code back into the player's sentence and an HTTP status.
 * fault() packs a Fault into a base::Error, codeOf() takes the code out again, and Message() and
 * statusOf() look it up in one constant table through Lookup(). Codes are plain strings, so one
 * without a row still travels and meets a default only at the lookup.
 */
#include "companion/internal/app/fault.h"

#include "companion/internal/copygen/copygen.h"

namespace app {
namespace {

constexpr FailureCode kFailureCodes[] = {
    {kCodeBadCode, 400, copygen::kFailureBadCode},
    {kCodeEmptyCode, 400, copygen::kFailureEmptyCode},
    {kCodeOffline, 502, copygen::kFailureOffline},
    {kCodeServer, 502, copygen::kFailureServer},
    {kCodeSave, 500, copygen::kFailureSave},
    {kCodeNotWoWFolder, 400, copygen::kFailureNotWoW},
    {kCodeKnownFolder, 409, copygen::kFailureKnownFolder},
    {kCodeNoPicker, 503, copygen::kFailureNoPicker},
    {kCodeBadCharacter, 400, copygen::kFailureNoCharacter},
    {kCodeSettings, 500, copygen::kFailureSettings},
    {kCodeAlreadyConnected, 409, copygen::kFailureConnected},
    {kCodeNoConnect, 409, copygen::kFailureNoConnect},
    {kCodeBadURL, 400, copygen::kFailureBadURL},
    {kCodeNoBrowser, 503, copygen::kFailureNoBrowser},
    {kCodeBadRequest, 400, copygen::kFailureBadRequest},
    {kCodeNotAdded, 409, copygen::kFailureNotAdded},
    {kCodeNotPaired, 400, copygen::kFailureNotPaired},
    {kCodeInternal, 500, copygen::kFailureInternal},
    {kCodeGameRunning, 409, copygen::kFailureGameRunning},
    {kCodeAddonDownload, 502, copygen::kFailureAddonDownload},
    {kCodeAddonInstall, 400, copygen::kFailureAddonInstall},
};

// Returns the first row that matches, so a second row for the same code would never be reached.
// The pointer leads into the constant table and stays valid; null leaves the default to the
// caller.
const FailureCode* Lookup(std::string_view code) {
  for (const FailureCode& f : kFailureCodes) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

}  // namespace

std::string Fault::Text() const {
  std::string text = Code;
  if (Err) text.append(": ").append(Err->message());
  return text;
}

base::Error fault(std::string_view code, std::optional<base::Error> err) {
  // err is copied here, not moved, because it is tested and joined again below.
  Fault f{std::string(code), err};
  // Taken before f is moved from, since Text() reads the members the move gives away.
  std::string text = f.Text();
  if (!err) return base::Error::WithDetail(std::move(text), std::move(f));
  // An error node holds either a detail or a cause; the Fault's node joins the two under its own text,
  // its own detail first so the outermost Fault is the one found.
  base::Error carrier = base::Error::WithDetail(std::string(code), std::move(f));
  return base::WrapMessage(base::Join({std::move(carrier), *err}), std::move(text));
}

std::span<const FailureCode> FailureCodes() { return kFailureCodes; }

std::string_view Message(std::string_view code) {
  const FailureCode* f = Lookup(code);
  return f != nullptr ? f->sentence : copygen::kFailureInternal;
}

std::string codeOf(const base::Error& err, std::string_view fallback) {
  if (const Fault* f = err.As<Fault>()) return f->Code;
  return std::string(fallback);
}

int statusOf(const base::Error& err) {
  const FailureCode* f = Lookup(codeOf(err, kCodeInternal));
  return f != nullptr ? f->status : 400;
}

std::string netCodeForStatus(std::optional<int> answered, std::string_view fallback) {
  if (!answered) return std::string(kCodeOffline);
  const int status = *answered;
  // With the fallback "bad_code", 404 passes every test here and gives "bad_code", while 399 and
  // 503 stop at "server".
  if (status < 400 || status >= 500 || status == 408 || status == 429) return std::string(kCodeServer);
  return std::string(fallback);
}

}  // namespace app
