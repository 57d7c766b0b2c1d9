#!/usr/bin/env bash
# Installs what is missing, builds brivod and starts it on regtest with its data in
# ./node-data/regtest (stop it with Ctrl-C). Extra arguments are passed to brivod.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build/release "" -DCMAKE_BUILD_TYPE=Release
mkdir -p node-data
exec build/release/bin/brivod --network regtest --data-dir "$root/node-data/regtest" "$@"
