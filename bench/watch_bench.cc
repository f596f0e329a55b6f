// The log watcher's poll: idle over a Logs folder of 500 old combat logs (the cost of every tick while
// the game is not writing), and a poll that reads a fresh 1 MiB append.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "companion/internal/watch/watch.h"

namespace {

namespace fs = std::filesystem;

constexpr base::Time kT0 = base::Time::FromUnixNanos(1767225600LL * 1'000'000'000LL);

class Folder {
 public:
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "watch-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void setTime(const fs::path& p, base::Time t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t.UnixNanos() / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// 500 logs of a few MB each (sparse), a day apart, and a few files that do not match.
void fillOldLogs(const fs::path& dir, int count) {
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "WoWCombatLog-%06d_203000.txt", i);
    const fs::path p = dir / name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || ::ftruncate(fd, 4'000'000 + i) != 0) std::abort();
    ::close(fd);
    setTime(p, kT0.Add(-base::kHour * 24 * (count - i)));
  }
  for (const char* other : {"Config.wtf", "WoWCombatLog.bak", "notes.txt"}) {
    const int fd = ::open((dir / other).c_str(), O_WRONLY | O_CREAT, 0644);
    ::close(fd);
  }
  // A folder nobody changed for a while, as between two game sessions.
  setTime(dir, base::Now().Add(-base::kHour));
}

void BM_IdlePoll500(benchmark::State& state) {
  Folder dir;
  fillOldLogs(dir.path(), 500);
  watch::Watcher w = watch::New({dir.path(), 30 * base::kMinute, 15 * base::kMinute, 0});
  w.Poll(kT0);  // the newest is taken at its end
  base::Time now = kT0;
  for (auto _ : state) {
    now = now.Add(base::kSecond);
    watch::PollResult r = w.Poll(now);
    if (!r.ok() || !r.Events.empty()) {
      state.SkipWithError("unexpected events");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_IdlePoll500)->Unit(benchmark::kMicrosecond);

void BM_Append1MiB(benchmark::State& state) {
  Folder dir;
  fillOldLogs(dir.path(), 500);
  const fs::path log = dir.path() / "WoWCombatLog-999999_203000.txt";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) std::abort();
  setTime(dir.path(), base::Now().Add(-base::kHour));
  watch::Watcher w = watch::New({dir.path(), 30 * base::kMinute, 15 * base::kMinute, 0});
  w.Poll(kT0);
  std::string chunk;
  const std::string line = "1/2/2026 20:00:01.000-0  SPELL_DAMAGE,Player-1084-0A6BB627,\"Xantira-TarrenMill-EU\",0x511,"
                           "0x0,Creature-0-1-2-3-4-5,\"Boss\",0x10a48,0x0,686,\"Shadow Bolt\",0x20,12345,0,32,0,0,0\n";
  while (chunk.size() < (size_t{1} << 20)) chunk += line;
  chunk.resize(size_t{1} << 20);
  base::Time now = kT0;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    now = now.Add(base::kSecond);
    state.ResumeTiming();
    watch::PollResult r = w.Poll(now);
    if (!r.ok() || r.Events.empty() || r.Events.back().Data.size() != chunk.size()) {
      state.SkipWithError("the append was not read whole");
      break;
    }
    bytes += static_cast<int64_t>(r.Events.back().Data.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(bytes);
  ::close(fd);
}
BENCHMARK(BM_Append1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
