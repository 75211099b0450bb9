#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time
# on its seed corpus (fuzz/corpus/<name>/). Usage: scripts/fuzz.sh [--seconds N] [-j JOBS] [--report FILE] [name...]
#   --seconds N    time per target (default 10)
#   -j JOBS        targets run at once (default: half the cores); each takes one core
#   --report FILE  also write the summary table (one line per target) to FILE
#   name           targets to run (default: every fuzz/*_fuzz.cpp)
# New inputs found go to a scratch folder (the checked-in corpora stay as
# they are); crashes, leaks and timeouts go to fuzz/artifacts/<name>-*.
# Exit code 1 when any target failed. FUZZ_BUILD_DIR overrides build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=10
jobs=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
report=""
names=()
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --report) report="$2"; shift 2 ;;
    -h|--help) sed -n 2,10p "$0"; exit 0 ;;
    *) names+=("${1%.cpp}"); shift ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || { echo "fuzz.sh: --seconds needs a positive number" >&2; exit 2; }
[[ "$jobs" =~ ^[0-9]+$ && "$jobs" -gt 0 ]] || { echo "fuzz.sh: -j needs a positive number" >&2; exit 2; }
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
build="${FUZZ_BUILD_DIR:-build-fuzz}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDUOPLOT_FUZZ=ON -DDUOPLOT_TESTS=OFF -DDUOPLOT_BENCH=OFF >/dev/null
if ((${#names[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do names+=("$(basename "$f" .cpp)"); done
fi
for name in "${names[@]}"; do
  [[ -f "fuzz/$name.cpp" ]] || { echo "fuzz.sh: no target fuzz/$name.cpp" >&2; exit 2; }
done
cmake --build "$build" -j "$(nproc)" --target "${names[@]}"
mkdir -p fuzz/artifacts
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One target: its log in $scratch/<name>.log, its status in $scratch/<name>.rc.
run_one() {
  local name="$1" corpus="fuzz/corpus/${1%_fuzz}" work="$scratch/$1.corpus"
  mkdir -p "$corpus" "$work"
  local rc=0
  # The hard limit stops a target that hangs outside libFuzzer's own timers.
  timeout --kill-after=30 $((seconds + 120)) \
    "./$build/bin/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -artifact_prefix="fuzz/artifacts/$name-" -print_final_stats=1 "$work" "$corpus" \
      >"$scratch/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$scratch/$name.rc"
  rm -rf "$work"
}

echo "== ${#names[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for name in "${names[@]}"; do
  if ((running >= jobs)); then wait -n || true; running=$((running - 1)); fi
  echo "-- start $name"
  run_one "$name" &
  running=$((running + 1))
done
wait || true

status=0
table=$(printf '%-24s %12s %10s %8s %8s  %s\n' target executions exec/s new_units rss_mb result)
for name in "${names[@]}"; do
  log="$scratch/$name.log"
  rc=$(cat "$scratch/$name.rc" 2>/dev/null || echo 1)
  field() { grep -E "^stat::$1:" "$log" | awk '{print $2}' | tail -n 1; }
  execs=$(field number_of_executed_units); speed=$(field average_exec_per_sec)
  rss=$(field peak_rss_mb); added=$(field new_units_added)
  result=clean
  if [[ "$rc" != 0 ]]; then
    result="FAILED (exit $rc)"; status=1
    echo "== $name failed; the end of its log:"
    tail -n 40 "$log"
  fi
  table+=$'\n'$(printf '%-24s %12s %10s %8s %8s  %s' "$name" "${execs:-?}" "${speed:-?}" "${added:-?}" "${rss:-?}" "$result")
done
echo "$table"
[[ -n "$report" ]] && echo "$table" >"$report"
exit $status
