#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, checks that includes point
# down the layers and that the page's imports point down its floors, installs
# what is missing, checks that docs/architecture.md is what the header comments
# give, builds, and runs every test: the fuzz targets for a bounded time, then
# the whole CTest suite (last, so that its summary closes the output).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-includes.sh
bash scripts/check-page-imports.sh
bash scripts/install-deps.sh
python3 scripts/architecture-map.py --check
bash scripts/build.sh
bash scripts/fuzz.sh
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
