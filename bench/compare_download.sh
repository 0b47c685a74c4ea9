#!/usr/bin/env bash
# Times one verified 512 MiB client file download over loopback against the
# standard tools doing the same work side by side, `curl -s URL | tee FILE |
# md5sum`, both fetching from the same nginx (sendfile) on 127.0.0.1. Prints
# both times and the ratio. Run on demand, not in ctest.
#
#   bench/compare_download.sh [path/to/bench_download] [port]
#      (defaults: build/bench/bench/bench_download, 18111)
#
# Each side runs once to warm the page cache, then alternately three times; the
# best wall time of each is kept (other work on a shared machine can only slow
# a run down). The launcher's download also flushes the file to storage before
# moving it into place, which the pipeline does not; a third line shows the
# pipeline followed by the same flush (`sync FILE`), for reference.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/bench/bench/bench_download}
port=${2:-18111}
[ -x "$tool" ] || { echo "no bench_download at $tool (build with -DPATCHER_BUILD_BENCH=ON)" >&2; exit 2; }

work=$(mktemp -d /tmp/download-bench.XXXXXX)
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www/client" "$work/out"
head -c $((512 << 20)) /dev/urandom > "$work/www/client/big.bin"
length=$(stat -c %s "$work/www/client/big.bin")
digest=$(md5sum "$work/www/client/big.bin" | cut -d' ' -f1)

# shellcheck source=scripts/loopback-nginx.sh
source "$here/scripts/loopback-nginx.sh"
loopback_nginx_start "$work/nginx" "$port" "    access_log off;" "        root $work/www;"
url="http://127.0.0.1:$port/client/big.bin"
loopback_nginx_wait "$url"

TIMEFORMAT='%R %U %S'
timed() {  # "wall cpu" seconds taken by "$@", cpu = user + sys of all its processes
    local t
    t=$( { time "$@" >/dev/null ; } 2>&1 )
    echo "$t" | tail -1 | awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }'
}
launcher() {
    "$tool" "$url" "$work/out/launcher.bin" "$length" "$digest" >/dev/null
    rm -f "$work/out/launcher.bin"
}
pipeline() {  # [sync]
    local sum
    sum=$(curl -s "$url" | tee "$work/out/pipeline.bin" | md5sum | cut -d' ' -f1)
    [ "${1:-}" = sync ] && sync "$work/out/pipeline.bin"
    [ "$sum" = "$digest" ] || { echo "pipeline digest differs" >&2; exit 1; }
    rm -f "$work/out/pipeline.bin"
}
best() {  # keeps the run with the lower wall time: "wall cpu"
    awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (x[1] <= y[1] ? a : b) }'
}

launcher; pipeline  # warm the page cache for both
t_launcher="999999 0"; t_pipeline="999999 0"; t_synced="999999 0"
for _ in 1 2 3; do
    t_launcher=$(best "$t_launcher" "$(timed launcher)")
    t_pipeline=$(best "$t_pipeline" "$(timed pipeline)")
    t_synced=$(best "$t_synced" "$(timed pipeline sync)")
done
read -r wl cl <<< "$t_launcher"
read -r wp cp <<< "$t_pipeline"
read -r ws cs <<< "$t_synced"
# Wall time is the target; CPU time shows the work itself when the machine is busy.
awk -v wl="$wl" -v cl="$cl" -v wp="$wp" -v cp="$cp" -v ws="$ws" -v cs="$cs" \
    -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
    printf "launcher (verified, flushed):   %6.2f s wall, %5.2f s CPU (best of 3)\n", wl, cl
    printf "curl | tee | md5sum:            %6.2f s wall, %5.2f s CPU (best of 3)\n", wp, cp
    printf "curl | tee | md5sum; sync FILE: %6.2f s wall, %5.2f s CPU (best of 3)\n", ws, cs
    printf "ratio to the pipeline:          %.2fx wall, %.2fx CPU\n", wl / wp, cl / cp
    printf "ratio to the synced pipeline:   %.2fx wall\nload: %s\n", wl / ws, load
}'
