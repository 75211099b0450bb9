#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit, end-to-end
# and browser tests of the normal build, the fault and load suite, the unit
# and end-to-end tests again in a build with AddressSanitizer and UBSan, and
# a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

# Every option a tree's tests rely on is set here, whatever an earlier
# configure left in its cache; a ctest call that finds no tests fails.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDUOPLOT_TESTS=ON -DDUOPLOT_BENCH=ON -DDUOPLOT_SANITIZE=OFF -DDUOPLOT_FUZZ=OFF
cmake --build build -j "$jobs"
ctest --test-dir build --no-tests=error --output-on-failure -j "$jobs" --timeout 300 -LE system
# The fault and load suite measures memory and timing: one test at a time.
ctest --test-dir build --no-tests=error --output-on-failure --timeout 600 -L system

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DDUOPLOT_TESTS=ON -DDUOPLOT_BENCH=OFF -DDUOPLOT_SANITIZE=ON -DDUOPLOT_FUZZ=OFF
cmake --build build-asan -j "$jobs"
# Unit and end-to-end tests under the sanitizers; the browser test and the
# kernel's timing-bound fault tests run in the normal build only.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --no-tests=error --output-on-failure -j "$jobs" --timeout 300 -L 'unit|e2e' \
  -E 'browser|KernelFaultTest'

if [ -x scripts/fuzz.sh ]; then
  ./scripts/fuzz.sh --seconds "${FUZZ_SECONDS:-10}"
fi
