#!/usr/bin/env bash
# Sets up, builds and runs the benchmarks.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
for b in "${ZLV_BUILD_DIR:-$ROOT/build}"/bench/zlv_bench_*; do
    [[ -x "$b" ]] && "$b" "$@"
done
