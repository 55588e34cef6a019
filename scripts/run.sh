#!/usr/bin/env bash
# Installs, builds, starts the local relay on 127.0.0.1:8787 and opens the client on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build_dir="${BUILD_DIR:-build}"
scripts/install-desktop-entry.sh "$build_dir/src/velmora" || echo "Desktop entry not installed." >&2
port="${RELAY_PORT:-8787}"
mkdir -p tools/relay/data
log="$(mktemp)"
node tools/relay/server.js --port "$port" --data tools/relay/data > >(tee "$log") 2>&1 &
relay_pid=$!
trap 'kill "$relay_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do grep -q RELAY_LISTENING "$log" && break; sleep 0.2; done
export VELMORA_SERVER_URL="${VELMORA_SERVER_URL:-http://127.0.0.1:$port}"
# The network checks look for the relay, not for the outside world, which this machine
# may not reach at all.
export VELMORA_PROBE_HOSTS="${VELMORA_PROBE_HOSTS:-127.0.0.1}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found; starting the client under xvfb-run." >&2
  xvfb-run -a -s "-screen 0 1280x800x24" "$build_dir/src/velmora" "$@"
else
  "$build_dir/src/velmora" "$@"
fi
