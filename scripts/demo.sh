#!/usr/bin/env bash
# Runs the launcher against a local demo update server on a fresh Debian 12
# machine: installs the packages, makes a demo signing key (once, in the build
# folder), builds the launcher for http://127.0.0.1:PORT with its public key,
# generates a small demo client with its signed patch list, serves it with
# nginx on 127.0.0.1 only and starts the launcher in a fresh, empty game folder.
#
# Then a patch day: one pack changes on the server, and the launcher runs a
# second time, fetching only that pack's changed blocks.
#
# Usage: bash scripts/demo.sh [--headless] [--timeout SECONDS]
#   --headless        no window (QT_QPA_PLATFORM=offscreen, also honoured when
#                     already set): wait until the installation is complete,
#                     stop the launcher, do the same after the patch day, and
#                     exit 0 (1 when a run did not complete)
#   --timeout S       how long --headless waits (default 180)
# Environment:
#   PATCHER_DEMO_PORT   port of the demo server (default 18080); baked into the
#                       launcher at build time, so a new port rebuilds it
#   PATCHER_DEMO_JOBS   parallel build jobs (default: number of cores)
#   PATCHER_DEMO_REAL_WINE=1  hand Start to the installed Wine instead of the stand-in (the demo
#                             client is not a real Windows program, so Wine will refuse it)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
port="${PATCHER_DEMO_PORT:-18080}"
jobs="${PATCHER_DEMO_JOBS:-$(nproc)}"
build="$root/build/demo"
run="$root/build/demo-run"
url="http://127.0.0.1:$port"
headless=0
timeout=180
[ "${QT_QPA_PLATFORM:-}" = offscreen ] && headless=1

while (($#)); do
    case "$1" in
        --headless) headless=1 ;;
        --timeout) timeout="${2:?--timeout needs a number of seconds}"; shift ;;
        -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "demo: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done

say() { printf '\n== %s\n' "$*"; }

say "Installing packages (only the missing ones)"
bash "$root/scripts/install-deps.sh"

# The demo's own signing key, made here and kept beside the build (never in the
# repository): an unencrypted one, so the demo runs without asking for a
# password. A real operator's key has a password and stays off the server.
key="$build/demo-key"
if [ ! -f "$key/demo.key" ] || [ ! -f "$key/demo.pub" ]; then
    say "Making the demo signing key in $key"
    mkdir -p "$key"
    rm -f "$key/demo.key" "$key/demo.pub"
    minisign -G -W -p "$key/demo.pub" -s "$key/demo.key" >/dev/null
fi
public_key="$(sed -n 2p "$key/demo.pub")"

say "Building the launcher for $url in $build, trusting lists signed by $key/demo.key"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_TESTING=OFF -DPATCHER_UPDATE_URL="$url" -DPATCHER_LIST_PUBLIC_KEY="$public_key" >/dev/null
cmake --build "$build" --target patcher patchlist -j"$jobs"

say "Generating the demo client and its patch list in $run"
rm -rf "$run"
mkdir -p "$run/game" "$run/bin"
www="$(python3 "$root/demo/make_demo.py" build --out "$run/server" --base-url "$url" \
                                                --patchlist "$build/patchlist" --sign "$key/demo.key")"

say "Starting nginx on 127.0.0.1:$port"
# shellcheck source=scripts/loopback-nginx.sh
source "$root/scripts/loopback-nginx.sh"
http_directives=$(cat <<EOF
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    log_format demo '\$request_uri \$status \$bytes_sent "\$http_range"';
    access_log $run/nginx/access.log demo;
EOF
)
server_lines=$(cat <<EOF
        root $www;
        location = /pl.txt { add_header Cache-Control "no-cache"; default_type text/plain; }
        location = /pl.txt.minisig { add_header Cache-Control "no-cache"; default_type text/plain; }
        location = /web { alias $www/web.html; default_type "text/html; charset=utf-8"; }
        location /news/ { }
        location /client/ { }
        location /archives/ { gzip off; }
        location / { return 404; }
EOF
)
loopback_nginx_start "$run/nginx" "$port" "$http_directives" "$server_lines"
launcher_pid=""
stop_all() {
    # Only the processes this script started, by their ids.
    [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null || true
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
}
trap stop_all EXIT
if ! loopback_nginx_wait "$url/pl.txt"; then
    echo "demo: nginx did not start (port $port taken? set PATCHER_DEMO_PORT)" >&2
    exit 1
fi

say "Checking the published tree as a launcher fetches it"
"$build/patchlist" check "$url" --public-key "$key/demo.pub"

# The game folder is the executable's folder: a fresh, empty one with the launcher in it.
cp "$build/patcher" "$run/game/patcher"

# The demo's game client and configuration tool are stand-ins, not Windows
# programs: a stand-in `wine` shows what the launcher would start, and how.
if [ "${PATCHER_DEMO_REAL_WINE:-0}" != 1 ] || ! command -v wine >/dev/null; then
    cat >"$run/bin/wine" <<EOF
#!/bin/sh
# Demo stand-in for Wine: says what would have started, with the launch variables.
msg="wine stand-in: would start \$* (vftmfzr=\$vftmfzr vftmfzs=\$vftmfzs)"
echo "\$msg" | tee -a "$run/wine.log"
command -v notify-send >/dev/null 2>&1 && notify-send "Demo launcher" "\$msg" || true
EOF
    chmod +x "$run/bin/wine"
    export PATH="$run/bin:$PATH"
    echo "Wine stand-in in use: Start and Configuration are reported here and in $run/wine.log"
fi

# Requests nginx served after line $1 of its log: path, status, bytes sent and
# the ranges asked for, then the total. Callers take $1 just before the launcher
# starts, so only its own requests count.
served_since() {
    tail -n +"$(($1 + 1))" "$run/nginx/access.log" | awk '{
        sent += $3
        printf "  %s %s %s bytes%s\n", $1, $2, $3, ($4 == "\"-\"" ? "" : "  Range: " substr($0, index($0, $4)))
    } END { printf "  %d requests, %d bytes\n", NR, sent }'
}
log_lines() { wc -l < "$run/nginx/access.log"; }
# The second run follows a patch day on the server: one pack changed.
patch_day() {
    local changed
    changed=$(python3 "$root/demo/make_demo.py" change --out "$run/server" --base-url "$url" \
                  --patchlist "$build/patchlist" --sign "$key/demo.key")
    say "Patch day: $changed changed on the server (1,000 bytes inserted; the list written and signed again)"
    "$build/patchlist" check "$url" --public-key "$key/demo.pub"
}

cd "$run/game"
if ((headless)); then
    # Waits for a complete installation; prints what nginx served since line $1.
    run_headless() {
        QT_QPA_PLATFORM=offscreen ./patcher >>"$run/patcher.log" 2>&1 &
        launcher_pid=$!
        for ((waited = 0; waited < timeout * 2; ++waited)); do
            if python3 "$root/demo/make_demo.py" verify --list "$www/pl.txt" --game "$run/game" >/dev/null; then
                sleep 1  # let the run finish its last steps
                echo "Installation complete: every listed file is in place with its digest."
                echo "Requests served:"; served_since "$1"
                kill "$launcher_pid" 2>/dev/null || true
                wait "$launcher_pid" 2>/dev/null || true
                launcher_pid=""
                return 0
            fi
            kill -0 "$launcher_pid" 2>/dev/null || { echo "demo: the launcher ended early" >&2; break; }
            sleep 0.5
        done
        echo "demo: the installation did not complete; see $run/patcher.log" >&2
        python3 "$root/demo/make_demo.py" verify --list "$www/pl.txt" --game "$run/game" >&2 || true
        return 1
    }
    say "Running the launcher headless (up to ${timeout}s) in $run/game"
    # From here on: the readiness probe and the check above are not the launcher's.
    run_headless "$(log_lines)" || exit 1
    patch_day
    say "Running the launcher again: it fetches only the changed blocks of the pack"
    run_headless "$(log_lines)" || exit 1
    exit 0
fi

run_window() {
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "No display (\$DISPLAY is unset): running under xvfb-run -a, on a virtual screen nobody sees."
        echo "Use --headless for a scripted run, or run this from a desktop session."
        xvfb-run -a -s "-screen 0 1024x768x24" ./patcher
    else
        ./patcher
    fi
}
say "Starting the launcher in $run/game (close its window to go on to the patch day)"
run_window
patch_day
say "Starting the launcher again: it fetches only the changed blocks (close its window to end the demo)"
before=$(log_lines)
run_window
echo "Requests served in the second run:"; served_since "$before"
