#!/usr/bin/env bash
# Compares two builds of lumivarwexal-logread over combat logs: every mode's whole output (standard output
# and each events document written with --parquet) must be byte-identical.
#
#   bench/compare_reader.sh OLD_READER NEW_READER [LOG...]
#
# Without logs, every log in $LW_REAL_LOGS (default /work/shared/testdata/logs) is read. Exits 1 on the
# first difference, naming the log and the mode.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 OLD_READER NEW_READER [LOG...]" >&2
  exit 2
fi
old=$1 new=$2
shift 2
logs=("$@")
if [[ ${#logs[@]} -eq 0 ]]; then
  dir=${LW_REAL_LOGS:-/work/shared/testdata/logs}
  for f in "$dir"/*.txt; do [[ $(basename "$f") == README* ]] || logs+=("$f"); done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

modes=("" "--summaries --kinds" "--summaries --kinds --keep-events")
status=0
for log in "${logs[@]}"; do
  for mode in "${modes[@]}"; do
    # shellcheck disable=SC2086
    "$old" $mode "$log" >"$work/old.out" 2>/dev/null
    # shellcheck disable=SC2086
    "$new" $mode "$log" >"$work/new.out" 2>/dev/null
    if ! cmp -s "$work/old.out" "$work/new.out"; then
      echo "DIFFER: $(basename "$log") [$mode]" >&2
      status=1
    fi
  done
  rm -rf "$work/old.pq" "$work/new.pq"
  "$old" --summaries --parquet "$work/old.pq" "$log" >"$work/old.out" 2>/dev/null
  "$new" --summaries --parquet "$work/new.pq" "$log" >"$work/new.out" 2>/dev/null
  if ! cmp -s "$work/old.out" "$work/new.out" || ! diff -r -q "$work/old.pq" "$work/new.pq" >/dev/null; then
    echo "DIFFER: $(basename "$log") [--parquet]" >&2
    status=1
  fi
  [[ $status -eq 0 ]] && echo "same: $(basename "$log")"
done
exit $status
