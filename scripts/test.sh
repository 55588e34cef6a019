#!/usr/bin/env bash
# Installs, builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test on that build; any sanitizer report fails the run. Each test binary starts its
# own relay on a free loopback port; GUI tests run on the offscreen platform, the
# driven-window test under its own Xvfb.
#   BUILD_DIR (default build-sanitize), JOBS, TEST_JOBS, CMAKE_ARGS
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build_dir="${BUILD_DIR:-build-sanitize}"
# Without optimisation: the sanitised build compiles about four times faster, which is
# what keeps a two-core CI run short; the tests wait on the network, not the CPU.
BUILD_DIR="$build_dir" BUILD_TYPE="${BUILD_TYPE:-Debug}" \
  CMAKE_ARGS="-DVELMORA_SANITIZE=ON -DVELMORA_BUILD_BENCH=OFF ${CMAKE_ARGS:-}" scripts/build.sh
# The relay must start from a clean install before the suite depends on it.
relay_log="$(mktemp)"
node tools/relay/server.js --port 0 --data "$(mktemp -d)" > "$relay_log" 2>&1 &
relay_pid=$!
for _ in $(seq 1 50); do grep -q RELAY_LISTENING "$relay_log" && break; sleep 0.2; done
kill "$relay_pid" 2>/dev/null || true
grep -q RELAY_LISTENING "$relay_log" || { echo "The relay did not start:"; cat "$relay_log"; exit 1; }
export QT_QPA_PLATFORM=offscreen
cd "$build_dir"
# The sanitizer options come with each test from CMake (tests/CMakeLists.txt), so a
# plain ctest in this directory runs the same way.
ctest --output-on-failure --timeout 900 -j "${TEST_JOBS:-2}"
