#!/usr/bin/env bash
# Builds everything (plug-in, tests, benchmarks) with one preset and runs all tests.
# QUILLOTRON_PRESET picks the preset (release by default).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

preset="${QUILLOTRON_PRESET:-${1:-release}}"
cmake --preset "$preset"
cmake --build --preset "$preset" -j"$(nproc)"
ctest --preset "$preset" -j"$(nproc)" --timeout 600
