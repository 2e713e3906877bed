#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds ZELVO (the four programs, their modules and the
# data beside them; no tests or benchmarks) and starts the operator window.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_TESTS=OFF \
  -DZELVO_BUILD_BENCH=OFF -DZELVO_TEST_DRIVER=OFF
cmake --build build -j "$(nproc)"
exec build/bin/ZELVO
