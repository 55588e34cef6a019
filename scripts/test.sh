#!/usr/bin/env bash
# Installs, builds and runs every test. Each test binary starts its own relay on a
# free loopback port; GUI tests run on the offscreen platform.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build_dir="${BUILD_DIR:-build}"
# The relay must start from a clean install before the suite depends on it.
relay_log="$(mktemp)"
node tools/relay/server.js --port 0 --data "$(mktemp -d)" > "$relay_log" 2>&1 &
relay_pid=$!
for _ in $(seq 1 50); do grep -q RELAY_LISTENING "$relay_log" && break; sleep 0.2; done
kill "$relay_pid" 2>/dev/null || true
grep -q RELAY_LISTENING "$relay_log" || { echo "The relay did not start:"; cat "$relay_log"; exit 1; }
export QT_QPA_PLATFORM=offscreen
cd "$build_dir"
ctest --output-on-failure --timeout 900 -j "${TEST_JOBS:-2}"
