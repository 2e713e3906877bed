#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds ZELVO and starts the operator window.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_TESTS=OFF \
  -DZELVO_TEST_DRIVER=OFF
cmake --build build -j "$(nproc)"
if [ -x build/bin/ZELVO ]; then
  exec build/bin/ZELVO
fi
echo "The operator window is not part of this build yet; the libraries are in build/bin." >&2
