#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and
# end-to-end tests of the normal build, then the unit tests again in a build
# with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDUOPLOT_SANITIZE=ON -DDUOPLOT_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300 -L unit

if [ -x scripts/fuzz.sh ]; then
  ./scripts/fuzz.sh --seconds "${FUZZ_SECONDS:-10}"
fi
