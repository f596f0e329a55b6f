// Enqueue of one body (4 MiB, the size of a raw chunk, and 1 KiB, a completion) beside a plain durable
// write of the same bytes: one temporary file written, flushed, closed and renamed over its target.
// Enqueue writes two files that way and also flushes the folder after each rename.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "companion/internal/queue/queue.h"

namespace {

namespace fs = std::filesystem;

fs::path Scratch(const char* name) {
  const char* env = std::getenv("LW_BENCH_DIR");
  const fs::path dir = fs::path(env && *env ? env : fs::temp_directory_path().c_str()) /
                       (std::string("lw-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  return body;
}

void BM_Enqueue(benchmark::State& state) {
  const std::string body = Body(static_cast<size_t>(state.range(0)));
  const fs::path dir = Scratch("queue");
  auto q = queue::Open(dir);
  if (!q) {
    state.SkipWithError(q.error().message().c_str());
    return;
  }
  queue::Item item;
  item.Kind = queue::kRaw;
  item.ReportKey = "20240501-181531-0a1b2c3d";
  item.Offset = 1;
  item.SHA256 = std::string(64, 'a');
  for (auto _ : state) {
    auto seq = q->Enqueue(body, item);
    if (!seq) {
      state.SkipWithError(seq.error().message().c_str());
      break;
    }
    state.PauseTiming();
    auto lease = q->Head();
    if (lease) (void)lease->Ack();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_Enqueue)->Arg(4 << 20)->Arg(1 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: write + fsync + close + rename of the same bytes, nothing else.
bool PlainWrite(const fs::path& tmp, const fs::path& target, const std::string& body) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  const bool ok = done == body.size() && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok && ::rename(tmp.c_str(), target.c_str()) == 0;
}

void BM_PlainWriteSyncRename(benchmark::State& state) {
  const std::string body = Body(static_cast<size_t>(state.range(0)));
  const fs::path dir = Scratch("plain");
  const fs::path tmp = dir / ".tmp";
  const fs::path target = dir / "target";
  for (auto _ : state) {
    if (!PlainWrite(tmp, target, body)) {
      state.SkipWithError("plain write failed");
      break;
    }
    state.PauseTiming();
    ::unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_PlainWriteSyncRename)->Arg(4 << 20)->Arg(1 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in turn within each iteration, so that a shared disk's changing load falls on both alike.
// "speed_vs_plain" is the plain write's time over Enqueue's: 0.5 means Enqueue takes twice as long.
void BM_EnqueueBesidePlain(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string body = Body(static_cast<size_t>(state.range(0)));
  const fs::path qdir = Scratch("queue-pair");
  const fs::path pdir = Scratch("plain-pair");
  auto q = queue::Open(qdir);
  if (!q) {
    state.SkipWithError(q.error().message().c_str());
    return;
  }
  queue::Item item;
  item.Kind = queue::kRaw;
  item.ReportKey = "20240501-181531-0a1b2c3d";
  item.Offset = 1;
  item.SHA256 = std::string(64, 'a');
  std::chrono::duration<double> enqueue{0}, plain{0};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto seq = q->Enqueue(body, item);
    const auto t1 = Clock::now();
    const bool ok = PlainWrite(pdir / ".tmp", pdir / "target", body);
    const auto t2 = Clock::now();
    if (!seq || !ok) {
      state.SkipWithError("write failed");
      break;
    }
    enqueue += t1 - t0;
    plain += t2 - t1;
    state.PauseTiming();
    if (auto lease = q->Head()) (void)lease->Ack();
    ::unlink((pdir / "target").c_str());
    state.ResumeTiming();
  }
  const double n = double(state.iterations());
  state.counters["enqueue_ms"] = enqueue.count() * 1e3 / n;
  state.counters["plain_ms"] = plain.count() * 1e3 / n;
  state.counters["speed_vs_plain"] = enqueue.count() > 0 ? plain.count() / enqueue.count() : 0;
  fs::remove_all(qdir);
  fs::remove_all(pdir);
}
BENCHMARK(BM_EnqueueBesidePlain)->Arg(4 << 20)->Arg(1 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
