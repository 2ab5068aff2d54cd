#!/usr/bin/env bash
# Runs the whole test suite N times (default 3) at -j$(nproc) with as many busy loops beside it,
# the way a loaded CI machine runs it, and prints each run's failures. Exits non-zero when any
# run failed. Builds first, as scripts/test.sh does.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZLV_BUILD_DIR:-$ROOT/build}"
RUNS="${1:-3}"
CORES="$(nproc)"

"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1

loops=()
stop_loops() {
    if ((${#loops[@]})); then
        kill "${loops[@]}" 2>/dev/null || true
        wait "${loops[@]}" 2>/dev/null || true
    fi
    loops=()
}
trap stop_loops EXIT
for ((i = 0; i < CORES; i++)); do
    (while :; do :; done) &
    loops+=($!)
done

failed=0
for ((run = 1; run <= RUNS; run++)); do
    log="$BUILD/test-under-load-$run.log"
    echo "run $run of $RUNS: ctest -j$CORES beside $CORES busy loops (log: $log)"
    started=$SECONDS
    if (cd "$BUILD" && ctest --output-on-failure -j"$CORES" --timeout 600 >"$log" 2>&1); then
        echo "run $run passed in $((SECONDS - started)) s: $(grep -E 'tests passed' "$log" | tail -n1)"
    else
        failed=$((failed + 1))
        echo "run $run FAILED in $((SECONDS - started)) s: $(grep -E 'tests passed|tests failed' "$log" | tail -n1)"
        sed -n '/The following tests FAILED/,$p' "$log"
    fi
done
stop_loops
echo "$((RUNS - failed)) of $RUNS runs passed"
((failed == 0))
