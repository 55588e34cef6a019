#!/usr/bin/env bash
# Installs, builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test on that build, the driven-window test among them; any sanitizer report fails the
# run. Each test binary starts its own relay on a free loopback port; GUI tests run on
# the offscreen platform, the window test on a private headless desktop.
# SANITIZE=0: the optimised build in build/ instead, without the window test.
#   BUILD_DIR, BUILD_TYPE, JOBS, TEST_JOBS, CMAKE_ARGS
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ "${SANITIZE:-1}" = 1 ]; then
  build_dir="${BUILD_DIR:-build-sanitize}"
  # Without optimisation: the sanitised build compiles about four times faster; the
  # tests wait on the network, not the CPU. The benchmarks are compiled too (nothing runs
  # them here), so a change that breaks one fails the run instead of waiting for the next
  # measurement.
  BUILD_DIR="$build_dir" BUILD_TYPE="${BUILD_TYPE:-Debug}" \
    CMAKE_ARGS="-DVELMORA_SANITIZE=ON -DVELMORA_WINDOW_TEST=ON -DVELMORA_BUILD_BENCH=ON -DVELMORA_WERROR=ON ${CMAKE_ARGS:-}" scripts/build.sh
else
  build_dir="${BUILD_DIR:-build}"
  BUILD_DIR="$build_dir" scripts/build.sh
fi
# The relay must start from a clean install before the suite depends on it.
relay_log="$(mktemp)"
node tools/relay/server.js --port 0 --data "$(mktemp -d)" > "$relay_log" 2>&1 &
relay_pid=$!
for _ in $(seq 1 50); do grep -q RELAY_LISTENING "$relay_log" && break; sleep 0.2; done
kill "$relay_pid" 2>/dev/null || true
grep -q RELAY_LISTENING "$relay_log" || { echo "The relay did not start:"; cat "$relay_log"; exit 1; }
export QT_QPA_PLATFORM=offscreen
cd "$build_dir"
# In a sanitised build the sanitizer options come with each test from CMake
# (tests/CMakeLists.txt), so a plain ctest there runs the same way.
# One entry per test class; most of them wait on the relay or on timers, not on the CPU.
ctest --output-on-failure --timeout 900 -j "${TEST_JOBS:-4}"
