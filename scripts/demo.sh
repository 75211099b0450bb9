#!/usr/bin/env bash
# Installs what is needed, builds, compiles the demo's charts and runs the
# demo platform (kernel, graphics task with its web viewer, chart server,
# feeder). The viewer's address is printed; Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUOPLOT_TESTS=OFF
cmake --build build -j "$(nproc)"
mkdir -p examples/demo/app/demo/ct
./build/bin/ctbuild examples/demo/charts.toml examples/demo/app/demo/ct \
  --platform examples/demo/platform.toml
exec ./build/bin/kxplatform examples/demo "$@"
