#!/usr/bin/env bash
# The demo across two kernels: station A runs the feeder and the chart
# server, station B the graphics task with its web viewer; each has its own
# kxkernel and kxbridge, linked through a local cluster of three nats-server
# processes. Prints the viewer's address; Ctrl-C (or SIGTERM) stops everything.
#
#   examples/two-stations/run.sh [--no-build] [--build-dir DIR] [--state DIR]
#
# --no-build     use the programs already built in DIR (default build-demo)
# --state DIR    where the stations' platforms, charts, logs and the NATS
#                stores go (default DIR/two-stations); emptied at start
# Environment:   TWO_STATIONS_NATS_PORT first of the three client ports
#                (default 14222; the routes use the next three after them),
#                TWO_STATIONS_VIEWER_PORT the viewer's port (default 8181,
#                0 for any free one).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-demo
state=""
do_build=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --no-build) do_build=0 ;;
    --build-dir) build="$2"; shift ;;
    --state) state="$2"; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "two-stations: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
state="${state:-$build/two-stations}"
nats_port="${TWO_STATIONS_NATS_PORT:-14222}"
viewer_port="${TWO_STATIONS_VIEWER_PORT:-8181}"

if [[ $do_build == 1 ]]; then
  ./scripts/install-deps.sh --demo
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDUOPLOT_TESTS=OFF -DDUOPLOT_BENCH=OFF -DDUOPLOT_SANITIZE=OFF -DDUOPLOT_FUZZ=OFF
  cmake --build "$build" -j "$(nproc)"
fi
bin="$(cd "$build/bin" && pwd)"
nats_server="$(command -v nats-server || echo /usr/sbin/nats-server)"
[[ -x "$nats_server" ]] || { echo "two-stations: nats-server not found (apt-get install nats-server)" >&2; exit 1; }

rm -rf "$state"
mkdir -p "$state"
state="$(cd "$state" && pwd)"
pids=()
stop() {
  trap - INT TERM EXIT
  # The stations first (their processes end by stop requests), NATS last.
  for pid in "${station_pids[@]:-}"; do [[ -n "$pid" ]] && kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${station_pids[@]:-}"; do [[ -n "$pid" ]] && wait "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]:-}"; do [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]:-}"; do [[ -n "$pid" ]] && wait "$pid" 2>/dev/null || true; done
}
station_pids=()
trap stop EXIT
trap 'exit 130' INT TERM

# Waits (at most $2 seconds) until the file $1 holds the text $3.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; ++i)); do
    grep -q "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The NATS cluster: three servers with routes to each other and JetStream.
url() { echo "\"nats://127.0.0.1:$1\""; }
servers="[$(url $nats_port), $(url $((nats_port + 1))), $(url $((nats_port + 2)))]"
routes="$(url $((nats_port + 3))), $(url $((nats_port + 4))), $(url $((nats_port + 5)))"
for i in 0 1 2; do
  dir="$state/nats/n$((i + 1))"
  mkdir -p "$dir"
  cat > "$dir/nats.conf" <<EOF
server_name: n$((i + 1))
listen: 127.0.0.1:$((nats_port + i))
jetstream { store_dir: "$dir/store" }
cluster { name: two-stations, listen: 127.0.0.1:$((nats_port + 3 + i)), routes: [$routes] }
EOF
  setsid "$nats_server" -c "$dir/nats.conf" > "$dir/nats.log" 2>&1 &
  pids+=($!)
done
for i in 1 2 3; do
  wait_for "$state/nats/n$i/nats.log" 15 "Server is ready" ||
    { echo "two-stations: nats-server n$i did not start (see $state/nats/n$i/nats.log; ports in use? set TWO_STATIONS_NATS_PORT)" >&2; exit 1; }
done

# The stations' platform files: the demo's shared sections (everything before
# its processes) and the station's own part.
shared="$(sed '/^\[\[processes\]\]/,$d' examples/demo/platform.toml)"
for station in a b; do
  mkdir -p "$state/$station/app/demo/ct"
  { printf '%s\n\n' "$shared"
    sed -e "s|@SERVERS@|$servers|" -e "s|@PORT@|$viewer_port|" "examples/two-stations/station-$station.toml"
  } > "$state/$station/platform.toml"
  "$bin/ctbuild" examples/demo/charts.toml "$state/$station/app/demo/ct" \
    --platform "$state/$station/platform.toml" > "$state/$station-ctbuild.log"
done

# Station B first: the chart server of A starts once B's graphics task is up.
# Each program runs in a session of its own, so that a Ctrl-C reaches this
# script alone, which stops the stations once (a second stop signal would
# make kxplatform skip its waits) and then NATS.
setsid "$bin/kxplatform" "$state/b/platform.toml" > "$state/b.log" 2>&1 &
station_pids+=($!)
wait_for "$state/b.log" 30 "platform running" ||
  { echo "two-stations: station B did not start (see $state/b.log)" >&2; exit 1; }
setsid "$bin/kxplatform" "$state/a/platform.toml" --start-timeout 30 > "$state/a.log" 2>&1 &
station_pids+=($!)
wait_for "$state/a.log" 60 "platform running" ||
  { echo "two-stations: station A did not start (see $state/a.log)" >&2; exit 1; }

echo "two-stations: viewer at $(cat "$state/b/run/viewer.url") (station B; the charts come from the chart server on station A)"
echo "two-stations: logs in $state/a.log, $state/b.log, $state/nats/; Ctrl-C stops"
# Runs until Ctrl-C or until a station ends.
wait -n "${station_pids[@]}" || true
echo "two-stations: a station ended: stopping" >&2
exit 1
