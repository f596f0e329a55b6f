#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, asking apt only for what is missing.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config git libfmt-dev nlohmann-json3-dev libzstd-dev libsodium-dev
  libre2-dev libgtest-dev libgmock-dev libbenchmark-dev libutf8proc-dev libcurl4-openssl-dev libcpp-httplib-dev
  libzip-dev curl python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The tests check the events documents with an independent reader that runs on Node.js.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
