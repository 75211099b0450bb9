#!/usr/bin/env bash
# Installs what is needed, builds, compiles the demo's charts and runs the
# demo platform (kernel, graphics task with its web viewer, chart server,
# feeder) with its state in build-demo/demo-state. The viewer's address is
# printed; Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --demo
# The demo has a build tree of its own (build-demo/), so it never changes
# what the test command builds in build/ (no tests, no benchmarks there).
build=build-demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDUOPLOT_TESTS=OFF -DDUOPLOT_BENCH=OFF -DDUOPLOT_SANITIZE=OFF -DDUOPLOT_FUZZ=OFF
cmake --build "$build" -j "$(nproc)"
# Runtime state (compiled charts, data files, logs, socket) goes to the
# demo's state folder in the build tree: the checkout stays clean.
state="$build/demo-state"
mkdir -p "$state/app/demo/ct"
"./$build/bin/ctbuild" examples/demo/charts.toml "$state/app/demo/ct" \
  --platform examples/demo/platform.toml
exec "./$build/bin/kxplatform" examples/demo --state-dir "$state" "$@"
