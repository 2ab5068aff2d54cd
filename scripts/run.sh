#!/usr/bin/env bash
# Sets up, builds and opens the client; arguments are documents to open.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
exec "${ZLV_BUILD_DIR:-$ROOT/build}/zelvorant" "$@"
