#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite headless.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZLV_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1
cd "$BUILD"
# Tests spend much of their time waiting for workers, clusters and Python to start: on a machine
# of few cores one more test than cores fills that time.
CORES="$(nproc)"
JOBS="${ZLV_JOBS:-$(( CORES < 4 ? CORES + 1 : CORES ))}"
ctest --output-on-failure -j"$JOBS" --timeout 600 "$@"
