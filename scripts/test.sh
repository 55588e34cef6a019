#!/usr/bin/env bash
# Installs, builds and runs every test. Each test binary starts its own relay on a
# free loopback port; GUI tests run on the offscreen platform.
# SANITIZE=1: builds with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ instead (any report fails the run) and adds the driven-window test.
#   BUILD_DIR, JOBS, TEST_JOBS, CMAKE_ARGS
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ "${SANITIZE:-0}" = 1 ]; then
  build_dir="${BUILD_DIR:-build-sanitize}"
  # Without optimisation: the sanitised build compiles about four times faster; the
  # tests wait on the network, not the CPU.
  BUILD_DIR="$build_dir" BUILD_TYPE="${BUILD_TYPE:-Debug}" \
    CMAKE_ARGS="-DVELMORA_SANITIZE=ON -DVELMORA_WINDOW_TEST=ON -DVELMORA_BUILD_BENCH=OFF ${CMAKE_ARGS:-}" scripts/build.sh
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
ctest --output-on-failure --timeout 900 -j "${TEST_JOBS:-2}"
