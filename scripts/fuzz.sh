#!/usr/bin/env bash
# Longer fuzzing runs: builds the fuzz targets (tests/fuzz/) with clang's libFuzzer and
# AddressSanitizer in their own build folder and runs each for a while, starting from the
# seed corpus. New inputs the fuzzer finds go to <build>/corpus/<target>/, findings (crashes,
# time-outs, memory exhaustion) to <build>/findings/.
#
#   scripts/fuzz.sh [TARGET...]        TARGET: csv json xlsx parquet worksheet expr (default: all six)
#
# ZLV_FUZZ_SECONDS   seconds per target (default 600)
# ZLV_FUZZ_BUILD_DIR build folder (default build-fuzz)
# ZLV_FUZZ_RSS_MB    memory one input may take before it counts as a finding (default 2048)
# ZLV_JOBS           parallel compile jobs
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZLV_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_PER_TARGET="${ZLV_FUZZ_SECONDS:-600}"
RSS_MB="${ZLV_FUZZ_RSS_MB:-2048}"
TARGETS=("$@")
[[ ${#TARGETS[@]} -gt 0 ]] || TARGETS=(csv json xlsx parquet worksheet expr)

# clang and its libFuzzer/sanitizer runtimes come from Debian.
if ! command -v clang++-14 >/dev/null || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO=sudo
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev
fi

SANITIZE="-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer"
if [[ ! -f "$BUILD/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
        -DCMAKE_C_FLAGS="$SANITIZE" -DCMAKE_CXX_FLAGS="$SANITIZE" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" -DZLV_LIBFUZZER=ON
fi
cmake --build "$BUILD" -j"${ZLV_JOBS:-$(nproc)}" --target "${TARGETS[@]/#/fuzz_}"

# Leaks are left out: the engine keeps caches and one database for the whole process.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=0"
export QT_QPA_PLATFORM=offscreen
export HOME="$BUILD/fuzz-home"
mkdir -p "$HOME" "$BUILD/findings"
status=0
for target in "${TARGETS[@]}"; do
    mkdir -p "$BUILD/corpus/$target"
    echo "== fuzz_$target for ${SECONDS_PER_TARGET}s"
    "$BUILD/tests/fuzz/fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb="$RSS_MB" \
        -malloc_limit_mb="$RSS_MB" -timeout=30 -max_len=65536 \
        -artifact_prefix="$BUILD/findings/$target-" \
        "$BUILD/corpus/$target" "$ROOT/tests/fuzz/corpus/$target" || status=1
done
exit $status
