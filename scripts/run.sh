#!/usr/bin/env bash
# Installs the dependencies, builds the release programs and the benchmarks, and runs the log reader:
# on the file given as the first argument, else on the sample log that ships with the project.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLW_BENCH=ON -DLW_TESTS=OFF >/dev/null
cmake --build build/release
exec build/release/logs/cmd/lumivarwexal-logread/lumivarwexal-logread "$@"
