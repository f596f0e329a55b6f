// What the kill test's child enqueues as the i-th item of a run: its offset is i, and its body's length
// and bytes follow from the run and i, so the test can tell a whole item from a torn one.
#pragma once

#include <cstdint>
#include <string>

#include "companion/internal/queue/queue.h"

namespace queue::testing {

inline Item KillItem(int64_t run, int64_t i) {
  Item item;
  item.Kind = (i % 3 == 0) ? kFight : kRaw;
  item.ReportKey = "run-" + std::to_string(run);
  item.Offset = i;
  return item;
}

inline std::string KillBody(int64_t run, int64_t i) {
  const size_t size = static_cast<size_t>((run * 1009 + i * 7919) % 300000);
  std::string body(size, '\0');
  for (size_t k = 0; k < size; ++k) body[k] = static_cast<char>((static_cast<uint64_t>(run + i) * 131 + k) & 0xff);
  return body;
}

}  // namespace queue::testing
