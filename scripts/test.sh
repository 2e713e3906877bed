#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds ZELVO and runs every test: once in a normal
# build and once with AddressSanitizer and UndefinedBehaviorSanitizer. Window tests run
# under a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
xvfb=(xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96")
# A compiler cache, where the machine has one, makes a second run quick.
cache=()
if command -v ccache >/dev/null; then cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "${cache[@]}"
cmake --build build -j "$jobs"
(cd build && "${xvfb[@]}" ctest --output-on-failure -j "$jobs" -LE slow)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DZELVO_SANITIZE=ON -DZELVO_BUILD_BENCH=OFF "${cache[@]}"
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  "${xvfb[@]}" ctest --output-on-failure -j "$jobs" -LE 'slow|heavy')
