#!/bin/bash
# Drives the real client as a user would, over the accessibility bus: a private headless
# desktop (Xvfb, a D-Bus session, the AT-SPI bus), a relay on a free loopback port with
# its own data, the client with its own data directory, then the driver. Everything is
# torn down at the end; the client's log and the screenshots stay in OUT.
# Usage: run-window-test.sh CLIENT RELAY_SCRIPT [DRIVER]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
CLIENT=${1:?usage: run-window-test.sh CLIENT RELAY_SCRIPT [DRIVER]}
RELAY=${2:?usage: run-window-test.sh CLIENT RELAY_SCRIPT [DRIVER]}
DRIVER=${3:-$HERE/window_test.py}
OUT=${OUT:-$(pwd)/window-test-out}
rm -rf "$OUT"
mkdir -p "$OUT"

for tool in Xvfb dbus-run-session gdbus xmodmap node /usr/bin/python3 /usr/bin/import /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' || { echo "missing: python3-pyatspi" >&2; exit 1; }

# Private runtime and data directories: the accessibility bus socket goes to
# $XDG_RUNTIME_DIR/at-spi/, the client's preferences and files under the data home.
WORK=$(mktemp -d /tmp/velmora-window.XXXXXX)          # mode 0700
export XDG_RUNTIME_DIR=$WORK/runtime XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$WORK/relay"
chmod 0700 "$XDG_RUNTIME_DIR"

XVFB_PID=""
RELAY_PID=""
cleanup() {
  [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2>/dev/null && wait "$RELAY_PID" 2>/dev/null
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# 1. The relay, on a port it picks.
node "$RELAY" --port 0 --data "$WORK/relay" >"$OUT/relay.log" 2>&1 &
RELAY_PID=$!
for _ in $(seq 200); do grep -q RELAY_LISTENING "$OUT/relay.log" && break; sleep 0.05; done
PORT=$(sed -n 's/.*RELAY_LISTENING \([0-9]*\).*/\1/p' "$OUT/relay.log" | head -n1)
[ -n "$PORT" ] || { echo "the relay did not start:" >&2; cat "$OUT/relay.log" >&2; exit 1; }
export VELMORA_SERVER_URL=http://127.0.0.1:$PORT VELMORA_PROBE_HOSTS=127.0.0.1
# What a driver that restarts the relay itself needs (the two-client test does): the
# relay's script, data, port and process; WORK for data directories of its own.
export WINDOW_TEST_RELAY=$RELAY WINDOW_TEST_RELAY_DATA=$WORK/relay WINDOW_TEST_RELAY_PORT=$PORT
export WINDOW_TEST_RELAY_PID=$RELAY_PID WINDOW_TEST_WORK=$WORK

# 2. The X server; -displayfd picks a free display and writes its number once ready.
#    SCREEN sets its size (two windows side by side need a wider one).
Xvfb -displayfd 3 -screen 0 "${SCREEN:-1280x800x24}" -nolisten tcp 3>"$WORK/display" 2>"$OUT/xvfb.log" &
XVFB_PID=$!
for _ in $(seq 200); do [ -s "$WORK/display" ] && break; sleep 0.025; done
[ -s "$WORK/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(tr -d '\n' < "$WORK/display")

# 3. What the session bus, the accessibility bus, the registry and the client inherit.
#    DISPLAY is exported before dbus-run-session: the services it activates (the
#    registry, which synthesises input) take the bus daemon's environment.
export QT_QPA_PLATFORM=xcb
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1   # the client joins the bus whatever the desktop says
export NO_AT_BRIDGE=1
export LANG=C.UTF-8 LC_ALL=C.UTF-8 LANGUAGE=en
export WINDOW_TEST_OUT=$OUT

# 4. A private session bus; the inner part runs inside it and the bus ends with it.
dbus-run-session -- bash -c '
  set -euo pipefail
  /usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 &
  LAUNCHER=$!
  gdbus wait --session --timeout 10 org.a11y.Bus
  rc=0
  /usr/bin/python3 "$2" "$1" || rc=$?
  # The registry was started by the bus, not by us: find its process and end it.
  A11Y=$(gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
           --method org.a11y.Bus.GetAddress | sed -E "s/^\(.(.*).,\)$/\1/")
  REG=$(gdbus call --address "$A11Y" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
           --method org.freedesktop.DBus.GetConnectionUnixProcessID org.a11y.atspi.Registry 2>/dev/null \
        | sed -E "s/^\(uint32 ([0-9]+),\)$/\1/") || true
  if [ -n "$REG" ]; then
    kill "$REG" 2>/dev/null || true
    for _ in $(seq 100); do
      st=$(cut -d" " -f3 "/proc/$REG/stat" 2>/dev/null) || break
      [ "$st" = Z ] && break; sleep 0.02
    done
  fi
  kill $LAUNCHER 2>/dev/null || true; wait $LAUNCHER 2>/dev/null || true
  exit $rc
' inner "$CLIENT" "$DRIVER"
