#!/usr/bin/env bash
# Installs everything the build, the tests and the screenshots need. Safe to run again:
# on a ready machine it only checks and returns within seconds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

DEB_PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config git lld
    qt6-base-dev qt6-base-dev-tools qt6-charts-dev qt6-webengine-dev qt6-declarative-dev
    qt6-websockets-dev qt6-svg-dev qt6-tools-dev qt6-l10n-tools libqt6sql6-sqlite libqt6sql6-psql
    libqt6sql6-mysql libqt6sql6-odbc postgresql mariadb-server
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
    qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qtquick-templates
    libgl-dev libspdlog-dev libquazip1-qt6-dev libxlsxwriter-dev libsqlite3-dev
    libsnappy-dev libzstd-dev zlib1g-dev liblz4-dev
    libqcustomplot-dev libqcustomplot2.1-qt6
    python3 python3-pandas python3-openpyxl python3-scipy python3-sklearn python3-dask python3-distributed python3-cryptography pyflakes3 locales jupyter-notebook
    python3-boto3 python3-sqlalchemy python3-psycopg2 python3-pymysql
    openssl libssl-dev libxxhash-dev
    qtkeychain-qt6-dev libsecret-1-0 dbus gnome-keyring
    xvfb xauth x11-utils imagemagick breeze-icon-theme fonts-dejavu-core
    podman
)

missing=()
for pkg in "${DEB_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done
# npm is usually there already (Node.js ships it); Debian's package is the fallback.
if ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
fi
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
    # A fresh machine often runs its own updates at boot: wait for the package manager's locks
    # rather than fail, and say so.
    LOCKS='/var/lib/dpkg/lock-frontend|/var/lib/dpkg/lock|/var/lib/apt/lists/lock|/var/cache/apt/archives/lock'
    LOCK_WAIT=900
    apt_busy() {
        $SUDO lslocks -n -o PATH 2>/dev/null | grep -Eqx "$LOCKS"
    }
    wait_for_apt() {
        local waited=0
        while apt_busy && ((waited < LOCK_WAIT)); do
            if ((waited == 0)); then
                echo "setup: another program is using the package manager; waiting for it (up to $((LOCK_WAIT / 60)) minutes)"
            fi
            sleep 5
            waited=$((waited + 5))
        done
    }
    apt_get() {
        local tries=1
        # apt-get update does not wait for the lists' lock itself, and another program may take
        # a lock between the wait and the command: a failed command waits and runs again.
        until wait_for_apt; DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout="$LOCK_WAIT" "$@"; do
            if ((tries++ >= 3)); then
                return 1
            fi
        done
    }
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# DuckDB: the shared library and its header come from two pinned npm tarballs, checked by hash.
DUCKDB_VERSION="1.4.4"
DUCKDB_LIB_PKG="@duckdb/node-bindings-linux-x64@1.4.4-r.4"
DUCKDB_LIB_SHA256="732fac4dc6b8f198870b9c4bb6ddf13544466daca00ad28ba2f1d80de5d7aa4b"
DUCKDB_HDR_PKG="duckdb@1.4.4"
DUCKDB_HDR_SHA256="5bb967dcbcd517670ba5f169f238fb9d6787e53752c60ebe24386169d76941ed"
DUCKDB_DIR="$ROOT/third_party/duckdb"
STAMP="$DUCKDB_DIR/.stamp"
WANT_STAMP="$DUCKDB_LIB_PKG $DUCKDB_LIB_SHA256 $DUCKDB_HDR_PKG $DUCKDB_HDR_SHA256"

if [[ ! -f "$STAMP" || "$(cat "$STAMP")" != "$WANT_STAMP" \
      || ! -f "$DUCKDB_DIR/include/duckdb.h" || ! -f "$DUCKDB_DIR/lib/libduckdb.so" ]]; then
    echo "setup: fetching DuckDB $DUCKDB_VERSION"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && npm pack --silent "$DUCKDB_LIB_PKG" "$DUCKDB_HDR_PKG" >/dev/null)
    check() {
        local file="$1" want="$2" got
        got="$(sha256sum "$file" | cut -d' ' -f1)"
        if [[ "$got" != "$want" ]]; then
            echo "setup: checksum mismatch for $(basename "$file"): $got" >&2
            exit 1
        fi
    }
    check "$work/duckdb-node-bindings-linux-x64-1.4.4-r.4.tgz" "$DUCKDB_LIB_SHA256"
    check "$work/duckdb-1.4.4.tgz" "$DUCKDB_HDR_SHA256"
    tar -xzf "$work/duckdb-node-bindings-linux-x64-1.4.4-r.4.tgz" -C "$work" package/libduckdb.so
    mv "$work/package" "$work/lib-package"
    tar -xzf "$work/duckdb-1.4.4.tgz" -C "$work" package/src/duckdb/src/include/duckdb.h
    for f in "$work/lib-package/libduckdb.so" "$work/package/src/duckdb/src/include/duckdb.h"; do
        [[ -f "$f" ]] || { echo "setup: $f missing from the DuckDB packages" >&2; exit 1; }
    done
    rm -rf "$DUCKDB_DIR"
    mkdir -p "$DUCKDB_DIR/include" "$DUCKDB_DIR/lib"
    cp "$work/lib-package/libduckdb.so" "$DUCKDB_DIR/lib/"
    cp "$work/package/src/duckdb/src/include/duckdb.h" "$DUCKDB_DIR/include/"
    echo "$WANT_STAMP" > "$STAMP"
fi

# The worker tests' S3-compatible server (s3rver, pinned), beside the build; the test fixture
# installs it the same way when it is missing.
S3RVER_PKG="s3rver@3.7.1"
TEST_TOOLS="${ZLV_BUILD_DIR:-$ROOT/build}/test-tools"
if [[ ! -f "$TEST_TOOLS/node_modules/s3rver/bin/s3rver.js" ]]; then
    echo "setup: installing $S3RVER_PKG for the tests"
    npm install --silent --no-audit --no-fund --prefix "$TEST_TOOLS" "$S3RVER_PKG" >/dev/null
fi
