// Opens the queue in <folder> and enqueues KillItem(run, i) for i = 1, 2, ... until it is killed,
// writing each returned sequence number to <fd>. Used by queue_test.
//   queue_kill_helper <folder> <run> <fd>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "companion/internal/queue/kill_item.h"
#include "companion/internal/queue/queue.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int64_t run = std::atoll(argv[2]);
  const int fd = std::atoi(argv[3]);
  auto q = queue::Open(argv[1]);
  if (!q) {
    std::fprintf(stderr, "%s\n", q.error().message().c_str());
    return 1;
  }
  const char ready = 'r';
  if (::write(fd, &ready, 1) != 1) return 3;
  for (int64_t i = 1;; ++i) {
    auto seq = q->Enqueue(queue::testing::KillBody(run, i), queue::testing::KillItem(run, i));
    if (!seq) {
      std::fprintf(stderr, "%s\n", seq.error().message().c_str());
      return 1;
    }
    const int64_t n = *seq;
    if (::write(fd, &n, sizeof n) != sizeof n) return 3;
  }
}
