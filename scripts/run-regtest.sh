#!/usr/bin/env bash
# Installs what is missing, builds brivod and brivo-cli and starts a regtest node that may mine
# ("generate"), with its data in ./data/regtest: the directory where brivo-cli, run from the
# repository root with --network regtest, finds the node's RPC cookie. Stop it with Ctrl-C.
# Extra arguments are passed to brivod.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
# Only the two programs: the tests and benchmarks take many times as long to build. The tree is
# configured exactly as scripts/test.sh configures its Release tree, so a later test run reuses it
# and builds what else it needs there.
BRIVO_TARGETS="brivod brivo-cli" bash scripts/build.sh build/release "" -DCMAKE_BUILD_TYPE=Release
mkdir -p data
exec build/release/bin/brivod --network regtest --data-dir "$root/data/regtest" --allow-generate "$@"
