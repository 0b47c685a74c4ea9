#!/usr/bin/env bash
# Makes the window's screenshots in docs/screenshots from the real window on a
# virtual screen (Xvfb): builds the two screenshot programs beside the tests
# and runs them. Each serves its scenes from a loopback server of its own.
#   current-install.png, failed-list.png, start-refused.png,
#   start-refused-log.png   tests/window_screenshots.cpp
#   verification.png        tests/verify_screenshot.cpp
# (first-install.png, the window during a long first install, is not made here.)
# Usage: scripts/screenshots.sh [build-dir]   (default build/test)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/test}"
out="$root/docs/screenshots"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target window_screenshots verify_screenshot -j"${JOBS:-4}"
mkdir -p "$out"
screen=(-a -s "-screen 0 1024x768x24")
xvfb-run "${screen[@]}" "$build/tests/window_screenshots" "$out"
xvfb-run "${screen[@]}" "$build/tests/verify_screenshot" "$out/verification.png"
