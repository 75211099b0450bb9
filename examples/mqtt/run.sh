#!/usr/bin/env bash
# Runs the MQTT example: builds everything (in build-demo/), compiles the
# charts, and starts the platform of examples/mqtt/platform.toml - the
# mosquitto broker on 127.0.0.1:18883, the simulated edge node, kxmqtt, the
# chart server and the viewer. The viewer's address is printed; Ctrl-C
# stops everything.
set -euo pipefail
cd "$(dirname "$0")/../.."
./scripts/install-deps.sh --demo
build=build-demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDUOPLOT_TESTS=OFF -DDUOPLOT_BENCH=OFF -DDUOPLOT_SANITIZE=OFF -DDUOPLOT_FUZZ=OFF
cmake --build "$build" -j "$(nproc)"
if (exec 3<>/dev/tcp/127.0.0.1/18883) 2>/dev/null; then
  echo "run.sh: port 18883 of 127.0.0.1 is taken; stop what listens there first" >&2
  exit 1
fi
"./$build/bin/kxmqtt" --platform examples/mqtt/platform.toml --check
mkdir -p examples/mqtt/app/mqtt/ct
"./$build/bin/ctbuild" examples/mqtt/charts.toml examples/mqtt/app/mqtt/ct \
  --platform examples/mqtt/platform.toml
exec "./$build/bin/kxplatform" examples/mqtt "$@"
