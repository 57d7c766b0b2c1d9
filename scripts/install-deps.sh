#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test brivod. Safe to run again:
# it only asks apt for packages that are not installed yet.
set -euo pipefail

packages=(cmake ninja-build g++ gcc libgtest-dev libgmock-dev googletest libbenchmark-dev
          libargon2-dev nlohmann-json3-dev python3 python3-argon2 npm nodejs ca-certificates)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm may come from outside Debian's packages (a preinstalled Node.js); a working npm is enough.
if command -v npm >/dev/null 2>&1; then
  tmp=(); for p in "${missing[@]}"; do [[ "$p" == npm || "$p" == nodejs ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
