#!/usr/bin/env bash
# Cross-builds patcher.exe, patchlist.exe and the test executables for 64-bit Windows with MinGW-w64,
# against the libraries scripts/windows-deps.sh put into PATCHER_WINDOWS_DEPS (default
# ~/.cache/patcher-windows). The news tab is the text view: there is no browser engine for MinGW.
# Usage: scripts/build-windows.sh [build-dir] [cmake options...]
#   e.g. scripts/build-windows.sh build/windows -DPATCHER_UPDATE_URL=https://updates.example.net
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
deps=${PATCHER_WINDOWS_DEPS:-$HOME/.cache/patcher-windows}
build=${1:-$repo/build/windows}
shift || true

if [ ! -f "$deps/stamps/qtbase" ]; then
    echo "build-windows: no Windows libraries in $deps; run scripts/windows-deps.sh first" >&2
    exit 1
fi

cmake -S "$repo" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DPATCHER_WINDOWS_DEPS="$deps" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATCHER_NEWS_VIEW=text "$@"
cmake --build "$build" -j"${JOBS:-$(nproc)}"
