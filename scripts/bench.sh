#!/usr/bin/env bash
# Sets up, builds and runs the benchmarks. Arguments go to every benchmark program
# (for example --cores 8 --runs 3). With ZLV_BENCH_FLIGHTS=1 the engine benchmark also runs on
# the flights data set of vega-datasets (converted by scripts/flights_data.sh), with its steps.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZLV_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"

# polars for the engine benchmark and the flights data set, pinned, in a folder of the
# benchmarks' own; where they cannot be installed the benchmark says so and goes on without them.
PEERS="$BUILD/bench/peers"
PEER_PKGS=(nodejs-polars@0.25.2 nodejs-polars-linux-x64-gnu@0.25.2 vega-datasets@3.3.1)
installed() { # package version
    grep -q "\"version\": \"$2\"" "$PEERS/node_modules/$1/package.json" 2>/dev/null
}
if ! installed nodejs-polars 0.25.2 || ! installed nodejs-polars-linux-x64-gnu 0.25.2 || ! installed vega-datasets 3.3.1; then
    mkdir -p "$PEERS"
    # One install for all: a later install without --save would take away the earlier packages.
    npm install --prefix "$PEERS" --no-save --no-audit --no-fund --no-package-lock --save-exact --loglevel=error \
        "${PEER_PKGS[@]}" || echo "bench: polars or vega-datasets could not be installed; the engine benchmark runs without them" >&2
fi

for b in "$BUILD"/bench/zlv_bench_*; do
    if [[ -f "$b" && -x "$b" ]]; then
        "$b" "$@"
    fi
done

if [[ "${ZLV_BENCH_FLIGHTS:-0}" == 1 ]]; then
    FLIGHTS="$BUILD/bench/flights"
    "$ROOT/scripts/flights_data.sh" "$FLIGHTS"
    "$BUILD/bench/zlv_bench_engine" "$@" \
        --parquet "$FLIGHTS/flights-3m.parquet" --csv "$FLIGHTS/flights-3m.csv" \
        --jsonl "$FLIGHTS/flights-1m.jsonl" --jsonl "$FLIGHTS/flights-3m.jsonl" \
        --filter "delay > 15 AND distance > 1000" --sort "origin,delay" \
        --group origin --agg "delay:count,sum,mean,max" --formula "delay_miles=delay*distance"
fi
