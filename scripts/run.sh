#!/usr/bin/env bash
# Installs the dependencies, builds the release programs and the benchmarks, and runs the log reader:
# on the file given as the first argument, else on the sample log that ships with the project.
#
# Only the reader writes to standard output (bash scripts/run.sh LOG | jq . works); the install and
# build steps report on standard error. Paths in the arguments are taken from where the script was
# started, not from the project folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

bash "$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLW_BENCH=ON -DLW_TESTS=OFF >&2
cmake --build "$root/build/release" >&2
exec "$root/build/release/logs/cmd/lumivarwexal-logread/lumivarwexal-logread" "$@"
