#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and starts the studio.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec ./build/orvex "$@"
