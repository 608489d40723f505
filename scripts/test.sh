#!/usr/bin/env bash
# Builds with warnings as errors and runs the whole test suite.
#   scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
scripts/deps.sh
# The studio's page test drives a real browser.
scripts/deps.sh chromium chromium-driver python3-selenium
cmake -S . -B "$build" -DNIMBARA_WERROR=ON "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
