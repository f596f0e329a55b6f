// The record the kill test's child saves as its n-th version: its fight count is n and its session's
// length and bytes follow from n, so the test can tell a whole record from a torn one.
#pragma once

#include <cstdint>
#include <string>

#include "companion/internal/state/state.h"

namespace state::testing {

inline Report KillRecord(const std::string& key, int64_t n) {
  Report r;
  r.Key = key;
  r.LogPath = "/logs/WoWCombatLog.txt";
  r.Offset = n * 1000;
  r.Visibility = "public";
  r.Fights = n;
  r.EngineVersion = "0.6.5";
  const size_t size = 1000 + static_cast<size_t>((n * 7919) % 200000);
  r.Session.resize(size);
  for (size_t i = 0; i < size; ++i) r.Session[i] = static_cast<char>((static_cast<uint64_t>(n) * 131 + i) & 0xff);
  return r;
}

}  // namespace state::testing
