#!/usr/bin/env bash
# The packaged patcher.exe end to end under Wine, on a virtual screen (Xvfb):
#   1. a fresh game folder whose path has a space and non-ASCII letters is
#      installed from the demo server, whose list also offers a new patcher.exe;
#      the running launcher fetches it and closes (its message is
#      acknowledged with the keyboard), then writes updatepatcher.cmd; Wine's
#      command interpreter runs the script, which waits until the new image
#      can replace the old, moves it in and starts it;
#      the new launcher runs the update again and finds everything current;
#   2. with "patcher.exe.skip" in the folder, a still newer image on the server
#      is refused; then Start starts the game client, and in a third run
#      Configuration starts the configuration tool: both are a Windows stand-in
#      (clientstandin.exe) installed from the server under the client's names,
#      which records its working folder and the two launch variables.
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
# The game client and the configuration tool: the stand-in, under their names.
cp "$build/clientstandin.exe" "$www/client/ostridclient.bin"
cp "$build/clientstandin.exe" "$www/client/config.exe"
offer_image "new image 1"
cp "$www/client/patcher.exe" "$run/image1.exe"
records="$run/records"
mkdir -p "$records"
RECORD_DIR=$(winepath -w "$records")
export RECORD_DIR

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
# The Wine session that winepath started above has a desktop without a display
# driver, and a launcher started while it lasts gets no windows at all ("no
# driver could be loaded"): end it, so that the launcher's session begins with
# the virtual screen.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
for _ in $(seq 50); do
    python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=1)' "$url/pl.txt" \
        2>/dev/null && break
    sleep 0.2
done

# Non-ASCII letters, "ș" and "ț" (comma below) among them, which no console
# code page holds: the update script names the launcher through its folder's
# short name.
game="$run/Jocuri noi/Ostrid ăîșț"
mkdir -p "$game"
cp -r "$package/." "$game/"

# The launcher, started from the game folder; not a job of this shell, whose
# "Killed" lines would only clutter the log when Wine's server is ended.
start_launcher() {  # log file name; sets launcher
    (cd "$game" && exec "$wine" ./patcher.exe) >"$run/$1" 2>&1 &
    launcher=$!
    disown "$launcher"
    pids+=("$launcher")
}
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
start_launcher patcher1.log
old_launcher=$launcher
wait_for 180 "the self-update message" message_shown
# The script is written only once the message is answered.
[ ! -e "$game/updatepatcher.cmd" ] || fail "updatepatcher.cmd written before the message was answered"
acknowledge
# The script waits for the old image to be deletable, that is for the old
# launcher to end; a launcher that stays would keep its update waiting for ever.
old_launcher_ended() { ! kill -0 "$old_launcher" 2>/dev/null; }
# A key that reaches the message before it has the keyboard is lost (seen on a
# busy machine): answer again for as long as the message is still there.
ended_or_answer_again() {
    old_launcher_ended && return 0
    message_shown && acknowledge
    return 1
}
wait_for 60 "the old patcher.exe to end after its message" ended_or_answer_again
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
start_launcher patcher2.log
wait_for 120 "the list fetched" eval '(($(requests /pl.txt) > before))'
sleep 5
cmp -s "$game/patcher.exe" "$run/image1.exe" || fail "the skip marker did not keep the launcher as it was"
[ ! -e "$game/patcher.exe.part" ] && [ ! -e "$game/updatepatcher.cmd" ] || fail "a self-update began despite the skip marker"
(($(requests /client/patcher.exe) == 1)) || fail "the newer image was fetched despite the skip marker"
echo "the newer image was not fetched; patcher.exe unchanged"

# The buttons' keys ("S" Start, "C" Configuration) go to the launcher's window,
# again and again until the started program has written its record: a key
# that comes while the update still runs meets a disabled button.
press_until_recorded() {  # key, record name
    local key=$1 record="$records/$2.rec" window
    for ((i = 0; i < 240; ++i)); do
        [ -f "$record" ] && return 0
        window=$(xdotool search --name "ZAB Autopatcher" 2>/dev/null | head -1 || true)
        if [ -n "$window" ]; then
            xdotool windowfocus "$window" 2>/dev/null || true
            xdotool key "$key" 2>/dev/null || true
        fi
        sleep 0.5
    done
    fail "no record of $2 after pressing $key for 120 s"
}
recorded() { grep -qxF "$2" "$records/$1.rec" || fail "$1 recorded $(tr '\n' ' ' <"$records/$1.rec"), not $2"; }
in_game_folder() { recorded "$1" "cwd=$(winepath -w "$game" | tr '\\' /)"; }

say "Start: the game client through CreateProcess"
press_until_recorded s ostridclient.bin
recorded ostridclient.bin "vftmfzr=ostrid"
recorded ostridclient.bin "vftmfzs=$EXPECTED_C_SERIAL"
in_game_folder ostridclient.bin
echo "ostridclient.bin started with vftmfzr=ostrid and vftmfzs=$EXPECTED_C_SERIAL in the game folder"
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true

say "Configuration: the configuration tool"
start_launcher patcher3.log
press_until_recorded c config.exe
in_game_folder config.exe
recorded config.exe "vftmfzr=unset"  # set only once the game has been started
echo "config.exe started in the game folder"
say "passed"
