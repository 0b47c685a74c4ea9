#!/usr/bin/env bash
# The packaged patcher.exe end to end under Wine, on a virtual screen (Xvfb):
#   1. a fresh game folder whose path has a space and non-ASCII letters is
#      installed from the demo server, whose list also offers a new patcher.exe;
#      the running launcher fetches it, writes updatepatcher.cmd and closes (its
#      message is acknowledged with the keyboard); Wine's command interpreter
#      runs the script, which waits, deletes, moves and starts the new image;
#      the new launcher runs the update again and finds everything current;
#   2. with "patcher.exe.skip" in the folder, a still newer image on the server
#      is refused.
# Called by scripts/test-windows.sh after the build and the package.
# Usage: scripts/windows-endtoend.sh [build-dir]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/windows}" && pwd)"
deps="${PATCHER_WINDOWS_DEPS:-$HOME/.cache/patcher-windows}"
port="${PATCHER_WINDOWS_TEST_PORT:-18093}"
url="http://127.0.0.1:$port"
package="$build/package/patcher-windows"
run="$build/endtoend"

# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh" "$build" "$deps"
unset QT_QPA_PLATFORM QT_PLUGIN_PATH  # the shipped folder's own windows platform plugin

say() { printf '== %s\n' "$*"; }
fail() { printf 'windows-endtoend: %s\n' "$*" >&2; exit 1; }

# The server side needs the native patchlist.
native="$build/native-tools"
cmake -S "$root" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
      -DPATCHER_NEWS_VIEW=text >/dev/null
cmake --build "$native" --target patchlist >/dev/null

rm -rf "$run"
mkdir -p "$run"
demo() { python3 "$root/demo/make_demo.py" "$@" --out "$run/server" --base-url "$url" --patchlist "$native/patchlist"; }
www=$(demo build)
# A new launcher image: the packaged one with bytes appended (Windows runs a PE
# with data after its sections), so it is a real program and differs.
offer_image() {
    cp "$package/patcher.exe" "$www/client/patcher.exe"
    printf '%s' "$1" >>"$www/client/patcher.exe"
    demo relist >/dev/null
}
offer_image "new image 1"
cp "$www/client/patcher.exe" "$run/image1.exe"

pids=()
stop_all() {
    "$wineserver" -k 2>/dev/null || true
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap stop_all EXIT

# A static server on loopback, logging every request.
(cd "$www" && exec python3 -m http.server --bind 127.0.0.1 "$port") >"$run/server.log" 2>&1 &
pids+=($!)
display=":$((90 + port % 9))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 50); do
    python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=1)' "$url/pl.txt" \
        2>/dev/null && break
    sleep 0.2
done

# Non-ASCII letters that the console's code page holds (Wine's is 437): the
# update script names the launcher's path in that code page, and the launcher
# refuses a self-update whose path it cannot write there.
game="$run/Jocuri noi/Ostrid äéöü"
mkdir -p "$game"
cp -r "$package/." "$game/"

requests() { grep -c "\"GET $1 " "$run/server.log" || true; }
wait_for() {  # seconds, description, command...
    local seconds=$1 what=$2
    shift 2
    for ((i = 0; i < seconds * 2; ++i)); do
        "$@" && return 0
        sleep 0.5
    done
    fail "timed out after ${seconds}s waiting for: $what"
}
current() { python3 "$root/demo/make_demo.py" verify --list "$www/pl.txt" --game "$game" >/dev/null; }
message_shown() { xdotool search --name "Autopatcher update" >/dev/null 2>&1; }
acknowledge() {
    local window
    window=$(xdotool search --name "Autopatcher update" | head -1)
    # No window manager on the virtual screen: focus the window directly.
    xdotool windowfocus "$window"
    sleep 0.5
    xdotool key Return
}
replaced() { cmp -s "$game/patcher.exe" "$run/image1.exe" && [ ! -e "$game/updatepatcher.cmd" ] \
             && [ ! -e "$game/patcher.exe.part" ]; }
second_run() { (($(requests /pl.txt) >= 2)); }

say "Run 1: install into '$game', self-update through updatepatcher.cmd"
(cd "$game" && exec "$wine" ./patcher.exe) >"$run/patcher1.log" 2>&1 &
old_launcher=$!
pids+=($old_launcher)
wait_for 180 "the self-update message" message_shown
[ -f "$game/updatepatcher.cmd" ] || fail "no updatepatcher.cmd beside the launcher"
acknowledge
# The script waits for the old image to be deletable, that is for the old
# launcher to end. Under Wine it has been seen to stay in its exit for good
# (as some test programs do): ended here after 30 s, and said so.
ended=0
for _ in $(seq 60); do kill -0 "$old_launcher" 2>/dev/null || { ended=1; break; }; sleep 0.5; done
if ((!ended)); then
    echo "NOTE: the old patcher.exe did not end by itself within 30 s of its message under Wine; ended by the test"
    kill -9 "$old_launcher" 2>/dev/null || true
fi
wait_for 120 "the new image in place, the script and the partial file gone" replaced
wait_for 120 "the new launcher's own update run" second_run
wait_for 120 "every listed file current" current
sleep 2
(($(requests /client/patcher.exe) == 1)) || fail "the new launcher fetched itself again"
echo "new image in place; updatepatcher.cmd gone; the new launcher ran the update and found it current"
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true

say "Run 2: the skip marker refuses a newer image"
offer_image "new image 2"
: >"$game/patcher.exe.skip"
before=$(requests /pl.txt)
(cd "$game" && exec "$wine" ./patcher.exe) >"$run/patcher2.log" 2>&1 &
pids+=($!)
wait_for 120 "the list fetched" eval '(($(requests /pl.txt) > before))'
sleep 5
cmp -s "$game/patcher.exe" "$run/image1.exe" || fail "the skip marker did not keep the launcher as it was"
[ ! -e "$game/patcher.exe.part" ] && [ ! -e "$game/updatepatcher.cmd" ] || fail "a self-update began despite the skip marker"
(($(requests /client/patcher.exe) == 1)) || fail "the newer image was fetched despite the skip marker"
echo "the newer image was not fetched; patcher.exe unchanged"
say "passed"
