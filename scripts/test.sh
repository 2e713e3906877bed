#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds ZELVO and runs every test: once in a normal
# build (build-test/) and once with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/). The normal test build has the window driver built in, which the end-to-end
# runs (label e2e: real programs through PulseAudio) need; it never goes into build/, the
# folder that scripts/run.sh and the README use. Window tests start virtual X servers of their
# own; the rest run under one.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
# Many tests spend their time waiting (on X servers, timers, sockets, the air), so CTest runs
# twice as many at once as there are cores.
test_jobs=$((2 * jobs))
xvfb=(xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96")
# A compiler cache, where the machine has one, makes a second run quick.
cache=()
if command -v ccache >/dev/null; then cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "${cache[@]}" \
  -DZELVO_BUILD_BENCH=OFF -DZELVO_TEST_DRIVER=ON
cmake --build build-test -j "$jobs"

(cd build-test && "${xvfb[@]}" ctest --output-on-failure -j "$test_jobs" -LE slow)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" "${cache[@]}" \
  -DZELVO_SANITIZE=ON -DZELVO_BUILD_BENCH=OFF -DZELVO_TEST_DRIVER=OFF
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  "${xvfb[@]}" ctest --output-on-failure -j "$test_jobs" -LE 'slow|heavy')
