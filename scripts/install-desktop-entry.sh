#!/usr/bin/env bash
# Installs the desktop entry through which "velmora:" links (xdg-open, a browser) and a
# file manager's "open with" reach the client: the links and files become arguments of a
# new launch, which hands them to the running client.
#   scripts/install-desktop-entry.sh [path of the velmora program]
# The entry goes to $XDG_DATA_HOME/applications (~/.local/share/applications) and is made
# the handler of the velmora scheme in $XDG_CONFIG_HOME/mimeapps.list.
set -euo pipefail
cd "$(dirname "$0")/.."
program="${1:-${BUILD_DIR:-build}/src/velmora}"
program="$(realpath -m "$program")"
case "$program" in
  *[\"\`\$\\]*) echo "install-desktop-entry: unsupported characters in $program" >&2; exit 1 ;;
esac
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$applications"
# Quoted only when it must be: xdg-open's generic road reads the first word as it stands.
exec_path="$program"
case "$program" in
  *[[:space:]]*) exec_path="\"$program\"" ;;
esac
sed "s|@VELMORA_EXECUTABLE@|$exec_path|" src/platform/velmora.desktop.in > "$applications/velmora.desktop"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$applications/velmora.desktop"
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$applications" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default velmora.desktop x-scheme-handler/velmora
fi
echo "Desktop entry installed: $applications/velmora.desktop -> $program"
