#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR overrides).
#   BUILD_DIR, BUILD_TYPE (RelWithDebInfo), JOBS, CMAKE_ARGS
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
launcher=()
# ccache only speeds a rebuild up; it is used where it is installed, never required.
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}" ${CMAKE_ARGS:-}
cmake --build "$build_dir" --parallel "${JOBS:-$(nproc)}"
