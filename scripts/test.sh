#!/usr/bin/env bash
# Installs the dependencies and runs every test under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if [ -f tools/parquet-reader/package.json ]; then
  (cd tools/parquet-reader && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLW_SANITIZE=ON >/dev/null
cmake --build build/test
ctest --test-dir build/test --output-on-failure --timeout 900 -j "$(nproc)"
