#!/usr/bin/env bash
# Installs what is needed, builds, compiles the demo's charts and runs the
# demo platform (kernel, graphics task with its web viewer, chart server,
# feeder) with its state in build-demo/demo-state. The viewer's address is
# printed; Ctrl-C stops everything. `--port N` serves the viewer on port N
# in place of 8180 (a copy of the platform file in the state folder says
# so); any other options go to kxplatform.
set -euo pipefail
cd "$(dirname "$0")/.."
port=""
if [[ "${1:-}" == "--port" ]]; then
  if [[ ! "${2:-}" =~ ^[0-9]+$ ]] || ((10#$2 > 65535)); then
    echo "demo.sh: --port needs a port number 0..65535 (0: any free port), got '${2:-}'" >&2
    exit 2
  fi
  port=$((10#$2))
  shift 2
fi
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
platform=examples/demo
if [[ -n "$port" ]]; then
  # The platform file and the charts beside it (kxctl set-plot reads them),
  # with kxgraph's port changed.
  platform="$state/platform.toml"
  sed 's/^args = \["--port", "8180"\]$/args = ["--port", "'"$port"'"]/' \
    examples/demo/platform.toml > "$platform"
  cp examples/demo/charts.toml "$state/charts.toml"
  if ! grep -q '^args = \["--port", "'"$port"'"\]$' "$platform"; then
    echo "demo.sh: examples/demo/platform.toml: no kxgraph line args = [\"--port\", \"8180\"] to change" >&2
    exit 1
  fi
fi
exec "./$build/bin/kxplatform" "$platform" --state-dir "$state" "$@"
