#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time
# on its seed corpus (fuzz/corpus/<name>/). Usage: scripts/fuzz.sh [--seconds N] [name...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=10
names=()
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    -h|--help) sed -n 2,3p "$0"; exit 0 ;;
    *) names+=("$1"); shift ;;
  esac
done
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDUOPLOT_FUZZ=ON -DDUOPLOT_TESTS=OFF -DDUOPLOT_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"
if ((${#names[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do names+=("$(basename "$f" .cpp)"); done
fi
mkdir -p fuzz/artifacts
status=0
for name in "${names[@]}"; do
  corpus="fuzz/corpus/${name%_fuzz}"
  mkdir -p "$corpus"
  work=$(mktemp -d)
  echo "== $name for ${seconds}s"
  if ! ./build-fuzz/bin/"$name" -max_total_time="$seconds" -artifact_prefix=fuzz/artifacts/ \
       -print_final_stats=1 "$work" "$corpus" 2>"$work/log"; then
    tail -n 40 "$work/log"; status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$work/log" || true
  fi
  rm -rf "$work"
done
exit $status
