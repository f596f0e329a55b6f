// Saves the report "<key>" in <folder> again and again, each time with a larger fight count and a
// session whose bytes follow from that count, and writes each count to <fd> once its Save returned.
// Used by state_test, which kills it at a random moment.
//   state_kill_helper <folder> <key> <fd>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "companion/internal/state/kill_record.h"
#include "companion/internal/state/state.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path folder = argv[1];
  const std::string key = argv[2];
  const int fd = std::atoi(argv[3]);
  const char ready = 'r';
  if (::write(fd, &ready, 1) != 1) return 3;
  for (int64_t n = 1;; ++n) {
    if (auto s = state::Save(folder, state::testing::KillRecord(key, n)); !s) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      return 1;
    }
    if (::write(fd, &n, sizeof n) != sizeof n) return 3;
  }
}
