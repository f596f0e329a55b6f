/*
 * Builds an outbox's key: "a|b|c" becomes "a|b|c|d" only with a raid answer hash.
 */
#include "companion/internal/addon/export.h"

namespace addon {

std::string Outbox::key() const {
  std::string k = SavedAt + "|" + RequestedAt + "|" + RosterHash;
  if (!RaidAnswerHash.empty()) k += "|" + RaidAnswerHash;
  return k;
}

}  // namespace addon
