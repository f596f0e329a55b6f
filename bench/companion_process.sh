#!/usr/bin/env bash
# The headless companion as a process, measured from outside (not run by CI):
#   idle:   a watched folder holding one large finished log and no new bytes; CPU time over 60 s and
#           peak resident memory (targets: under 0.2% of one core, under 40 MB);
#   append: the 30 MB raid log appended at 1 MiB per second, with uploads to the fake service; CPU
#           share over the appending and peak resident memory.
#
#   bash bench/companion_process.sh [idle-seconds]    # builds build/release when needed
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
idle_seconds=${1:-60}
logs_dir=${LW_REAL_LOGS:-$root/../shared/testdata/logs}
raid=$logs_dir/toreole_v20_11.0.0_aberrus_2bosses.txt
[ -f "$raid" ] || { echo "no raid log at $raid" >&2; exit 1; }

build=$root/build/release
companion=$build/companion/cmd/lumivarwexal-companion/lumivarwexal-companion
fakesite=$build/companion/internal/client/fake/lumivarwexal-fakesite
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLW_BENCH=ON -DLW_TESTS=OFF >/dev/null
cmake --build "$build" --target lumivarwexal-companion lumivarwexal-fakesite >/dev/null

work=$(mktemp -d /tmp/lw-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Time on a CPU, in nanoseconds, of every thread of the process (the scheduler's own count).
cpu_ns() {
  local sum=0 t
  for t in /proc/"$1"/task/*/schedstat; do sum=$((sum + $(cut -d' ' -f1 "$t" 2>/dev/null || echo 0))); done
  echo "$sum"
}
peak_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
now_ns() { date +%s%N; }

"$fakesite" >"$work/fake.out" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/fake.out" ] && break; sleep 0.05; done
url=$(head -n1 "$work/fake.out")

# start_companion <data-home>: starts it over an empty home folder (no game installs), waits until it
# runs and its loop had its first look at the folder; prints the process id.
start_companion() {
  local home=$1
  mkdir -p "$home" "$work/user"
  printf '{"api_base_url": "%s", "device_token": "lwd_bench00000000000000"}\n' "$url" >"$home/config.json"
  HOME="$work/user" LW_COMPANION_HOME="$home" "$companion" -headless >"$work/out" 2>/dev/null &
  local pid=$!
  for _ in $(seq 200); do
    grep -q '"msg":"the companion is running"' "$home/logs/companion.log" 2>/dev/null && break
    sleep 0.05
  done
  sleep 2
  echo "$pid"
}

# --- idle -------------------------------------------------------------------------------------------
idle_home=$work/idle
mkdir -p "$idle_home"
cp "$raid" "$idle_home/WoWCombatLog-080324_190000.txt"
touch -d '-2 hours' "$idle_home/WoWCombatLog-080324_190000.txt"
pid=$(start_companion "$idle_home")
pids+=("$pid")
t0=$(now_ns); c0=$(cpu_ns "$pid")
sleep "$idle_seconds"
t1=$(now_ns); c1=$(cpu_ns "$pid")
idle_peak=$(peak_kb "$pid")
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
awk -v c=$((c1 - c0)) -v t=$((t1 - t0)) -v kb="$idle_peak" 'BEGIN {
  s = t / 1e9; cpu = c / 1e9
  printf "idle:   %.1f s, CPU %.3f s = %.3f%% of one core, peak RSS %.1f MB\n", s, cpu, 100 * cpu / s, kb / 1024 }'

# --- append at 1 MiB/s ------------------------------------------------------------------------------
app_home=$work/append
mkdir -p "$app_home"
target=$app_home/WoWCombatLog-080324_200000.txt
: >"$target"
pid=$(start_companion "$app_home")
pids+=("$pid")
size=$(stat -c %s "$raid")
mib=$((1 << 20))
chunks=$(((size + mib - 1) / mib))
t0=$(now_ns); c0=$(cpu_ns "$pid")
for ((i = 0; i < chunks; i++)); do
  dd if="$raid" bs=$mib skip=$i count=1 status=none >>"$target"
  next=$((t0 + (i + 1) * 1000000000))
  while [ "$(now_ns)" -lt "$next" ]; do sleep 0.02; done
done
t1=$(now_ns); c1=$(cpu_ns "$pid")
# Then until the companion has read everything (its report state reaches the end of the log).
caught=""
for _ in $(seq 600); do
  if grep -qs "\"offset\": $size" "$app_home"/state/*.json; then caught=yes; break; fi
  sleep 0.1
done
t2=$(now_ns); c2=$(cpu_ns "$pid")
app_peak=$(peak_kb "$pid")
app_rss=$(rss_kb "$pid")
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
awk -v c=$((c1 - c0)) -v t=$((t1 - t0)) -v c2=$((c2 - c0)) -v t2=$((t2 - t0)) -v kb="$app_peak" -v rss="$app_rss" \
    -v n="$size" -v caught="${caught:-no (state saved every 30 s)}" 'BEGIN {
  s = t / 1e9; cpu = c / 1e9
  printf "append: %d bytes in %.1f s, CPU %.2f s = %.1f%% of one core while appending; ", n, s, cpu, 100 * cpu / s
  printf "%.2f s CPU in %.1f s until read through (%s); peak RSS %.1f MB, %.1f MB after\n", c2 / 1e9, t2 / 1e9, caught, kb / 1024, rss / 1024 }'
