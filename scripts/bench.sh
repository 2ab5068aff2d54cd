#!/usr/bin/env bash
# Sets up, builds and runs the benchmarks. Arguments go to every benchmark program
# (for example --cores 8 --runs 3).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZLV_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"

# polars for the engine benchmark, pinned, in a folder of the benchmarks' own; where it cannot
# be installed the benchmark says so and goes on without it.
PEERS="$BUILD/bench/peers"
POLARS_PKGS=(nodejs-polars@0.25.2 nodejs-polars-linux-x64-gnu@0.25.2)
if [[ ! -d "$PEERS/node_modules/nodejs-polars-linux-x64-gnu" ]] || ! grep -q '"version": "0.25.2"' "$PEERS/node_modules/nodejs-polars/package.json" 2>/dev/null; then
    mkdir -p "$PEERS"
    npm install --prefix "$PEERS" --no-save --no-audit --no-fund --no-package-lock --save-exact --loglevel=error \
        "${POLARS_PKGS[@]}" || echo "bench: polars could not be installed; the engine benchmark runs without it" >&2
fi

for b in "$BUILD"/bench/zlv_bench_*; do
    if [[ -f "$b" && -x "$b" ]]; then
        "$b" "$@"
    fi
done
