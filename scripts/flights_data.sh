#!/usr/bin/env bash
# Converts the 3-million-row flights file of the npm package vega-datasets (installed by
# scripts/bench.sh into the benchmarks' peers folder) into the files the engine benchmark reads:
# flights-3m.parquet, flights-3m.csv, flights-1m.csv, flights-3m.jsonl and flights-1m.jsonl
# (the first million rows). Fetches nothing; DuckDB does the conversion, through the engine
# benchmark program. Files already there are kept.
#
#   scripts/flights_data.sh [OUT_DIR]     (default: <build>/bench/flights)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZLV_BUILD_DIR:-$ROOT/build}"
BENCH="$BUILD/bench/zlv_bench_engine"
SOURCE="$BUILD/bench/peers/node_modules/vega-datasets/data/flights-3m.parquet"
OUT="${1:-$BUILD/bench/flights}"

if [[ ! -f "$SOURCE" ]]; then
    echo "flights_data: $SOURCE is missing; scripts/bench.sh installs vega-datasets" >&2
    exit 1
fi
if [[ ! -x "$BENCH" ]]; then
    echo "flights_data: $BENCH is missing; build the target zlv_bench_engine first" >&2
    exit 1
fi
mkdir -p "$OUT"

# A text as a DuckDB string literal.
sql_text() {
    local quote="'"
    printf "'%s'" "${1//$quote/$quote$quote}"
}

# Each file is written beside its name and renamed when complete, so a failed run leaves none
# half-written.
TMP=""
trap 'if [[ -n "$TMP" ]]; then rm -f "$TMP"; fi' EXIT
convert() { # name rows-or-empty format
    local name="$1" limit="$2" options="$3" target="$OUT/$1"
    if [[ -f "$target" ]]; then
        return
    fi
    TMP="$OUT/.$name.part"
    local select="SELECT * FROM read_parquet($(sql_text "$SOURCE"))"
    if [[ -n "$limit" ]]; then
        select="$select LIMIT $limit"
    fi
    "$BENCH" --duckdb-sql "COPY ($select) TO $(sql_text "$TMP") ($options)"
    mv -f "$TMP" "$target"
    TMP=""
    echo "flights_data: wrote $target"
}

convert flights-3m.parquet "" "FORMAT parquet"
convert flights-3m.csv "" "FORMAT csv, HEADER"
convert flights-1m.csv 1000000 "FORMAT csv, HEADER"
convert flights-3m.jsonl "" "FORMAT json"
convert flights-1m.jsonl 1000000 "FORMAT json"
