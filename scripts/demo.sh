#!/usr/bin/env bash
# Installs what is needed, builds, and starts the chart server.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUOPLOT_TESTS=OFF
cmake --build build -j "$(nproc)"
exec ./build/bin/duoplot
