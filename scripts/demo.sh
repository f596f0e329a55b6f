#!/usr/bin/env bash
# The whole road on one machine: builds the companion and the fake service if needed, starts the fake,
# runs the companion headless against it over a game install in a scratch home folder, appends a real
# combat log to the install's Logs folder, starts a new log so the report ends, and prints what the
# fake received.
#
#   bash scripts/demo.sh [combat-log]     # default: a small log from ../shared/testdata/logs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

log_file=${1:-}
if [ -z "$log_file" ]; then
  logs_dir=${LW_REAL_LOGS:-$root/../shared/testdata/logs}
  log_file=$logs_dir/v22_12.0.5_mythicplus_extract.txt
fi
[ -f "$log_file" ] || { echo "demo: no combat log at $log_file; give one as the argument" >&2; exit 1; }

build=$root/build/release
companion=$build/companion/cmd/lumivarwexal-companion/lumivarwexal-companion
fakesite=$build/companion/internal/client/fake/lumivarwexal-fakesite
if [ ! -x "$companion" ] || [ ! -x "$fakesite" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLW_BENCH=ON -DLW_TESTS=OFF >/dev/null
  cmake --build "$build" --target lumivarwexal-companion lumivarwexal-fakesite
fi

work=$(mktemp -d /tmp/lw-demo.XXXXXX)
fake_pid=""
companion_pid=""
cleanup() {
  [ -n "$companion_pid" ] && kill "$companion_pid" 2>/dev/null || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The fake service prints its address on its first line.
"$fakesite" --dump "$work/fake.json" >"$work/fake.out" &
fake_pid=$!
for _ in $(seq 100); do [ -s "$work/fake.out" ] && break; sleep 0.05; done
url=$(head -n1 "$work/fake.out")
echo "fake service:   $url"

# A scratch home folder holding a game install where Lutris puts it, and the companion's data home.
install="$work/user/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft/_lumivar_"
mkdir -p "$install/WTF" "$install/Logs" "$work/home"
: >"$install/Logs/WoWCombatLog-010125_200000.txt"
cat >"$work/home/config.json" <<EOF
{
  "api_base_url": "$url",
  "device_token": "lwd_demo0000000000000000"
}
EOF
chmod 600 "$work/home/config.json"
echo "game install:   $install"

HOME="$work/user" LW_COMPANION_HOME="$work/home" "$companion" -headless 2>"$work/companion.err" &
companion_pid=$!
wait_for() {  # wait_for <seconds> <command...>
  local n=$(($1 * 10)); shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
wait_for 10 grep -q '"msg":"the companion is running"' "$work/home/logs/companion.log"
sleep 1.5  # the loop's first look at the Logs folder; a log written from now on is read from its start
echo "companion:      running (log: $work/home/logs/companion.log)"

echo "appending:      $log_file ($(stat -c %s "$log_file") bytes)"
cat "$log_file" >>"$install/Logs/WoWCombatLog-010125_200000.txt"
wait_for 60 grep -q '"msg":"a report started"' "$work/home/logs/companion.log"
sleep 2
# The game starts a new log file: the report ends and the rest of it goes out.
: >"$install/Logs/WoWCombatLog-010125_210000.txt"
wait_for 60 sh -c "curl -fsS '$url/_fake/state' 2>/dev/null | grep -q '\"final_offset\"'" || echo "demo: the report did not complete in time" >&2

kill -TERM "$companion_pid"
wait "$companion_pid" 2>/dev/null || true
companion_pid=""
kill -TERM "$fake_pid"
wait "$fake_pid" 2>/dev/null || true
fake_pid=""

echo
echo "what the companion logged:"
grep -o '"msg":"[^"]*"' "$work/home/logs/companion.log" | sed 's/"msg":/  /' | uniq
echo
echo "what the fake service received (all of it: $work/fake.json):"
python3 - "$work/fake.json" "$log_file" <<'EOF'
import json, sys
state = json.load(open(sys.argv[1]))
size = len(open(sys.argv[2], "rb").read())
for rid, r in state["reports"].items():
    created = r["created"] or {}
    done = r["completion"] or {}
    health = done.get("health") or {}
    print(f"  report {rid}: zone {created.get('zone', '-')}, visibility {created.get('visibility')}, "
          f"completed at offset {done.get('final_offset', '-')} "
          f"({health.get('lines', '?')} lines, layout {health.get('layout', '?')}, {health.get('parse_errors', '?')} parse errors)")
fights = state["fights"]
print(f"  fights: {len(fights)}, each uploaded {sorted({f['uploads'] for f in fights})} time(s)")
for f in fights[:5]:
    s = f.get("summary") or {}
    print(f"    fight {f['index']}: {s.get('duration_ms', 0) / 1000:.1f} s, parts {', '.join(f['parts'])}, "
          f"events {f['events_bytes']} bytes")
if len(fights) > 5:
    print(f"    ... and {len(fights) - 5} more")
raw = sum(c["bytes"] for c in state["raw"])
print(f"  raw chunks: {len(state['raw'])}, {raw} bytes of the {size}-byte log")
print(f"  requests: {state['requests']}")
EOF
