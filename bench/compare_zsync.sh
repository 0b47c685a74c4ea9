#!/usr/bin/env bash
# Delta fetch of one large pack against Debian's zsync client, on the same old
# and new files served by nginx on 127.0.0.1: bytes nginx sent for each and
# wall time, side by side. Run on demand, not in ctest.
#
#   bench/compare_zsync.sh [build dir]   (default: build/test; needs update_runner and patchlist)
# Environment: BENCH_PORT (default 18170), BENCH_MIB (size of the pack, default 200).
#
# The new pack is the old one with 1 MiB changed in the middle and 4 KiB
# inserted a quarter of the way in. Both clients start from the old file and
# must end with exactly the new one. Each runs three times, alternately; the
# best time is kept (other work on a shared machine only slows a run down).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/test}
port=${BENCH_PORT:-18170}
mib=${BENCH_MIB:-200}
runner=$build/tests/update_runner
patchlist=$build/patchlist
for tool in "$runner" "$patchlist"; do
    [ -x "$tool" ] || { echo "no $tool (build update_runner and patchlist first)" >&2; exit 2; }
done
command -v zsync >/dev/null || { echo "zsync is not installed (scripts/install-deps.sh)" >&2; exit 2; }

work=$(mktemp -d /tmp/zsync-bench.XXXXXX)
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
www=$work/www
mkdir -p "$www/client/pack"

python3 - "$work/old" "$www/client/pack/big.epk" "$mib" <<'EOF'
import os, sys
old_path, new_path, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
size = mib << 20
with open(old_path, "wb") as f:
    for _ in range(mib):
        f.write(os.urandom(1 << 20))
with open(old_path, "rb") as f:
    old = f.read()
new = bytearray(old)
new[size // 2 : size // 2 + (1 << 20)] = os.urandom(1 << 20)   # 1 MiB changed
new[size // 4 : size // 4] = os.urandom(4096)                   # 4 KiB inserted
with open(new_path, "wb") as f:
    f.write(new)
EOF
python3 "$here/bench/make_base_archives.py" "$work"
"$patchlist" --client "$www/client" --main-archive "$work/main.zip" --main-url http://127.0.0.1/main.zip \
    --pack-archive "$work/pack.zip" --pack-url http://127.0.0.1/pack.zip --delta -o "$www/pl.txt"
want=$(md5sum < "$www/client/pack/big.epk" | cut -d' ' -f1)

# shellcheck source=scripts/loopback-nginx.sh
source "$here/scripts/loopback-nginx.sh"
loopback_nginx_start "$work/nginx" "$port" "    default_type application/octet-stream;
    log_format sent '\$request_uri \$status \$bytes_sent';
    access_log $work/nginx/access.log sent;" "        root $www;
        location / { }"
loopback_nginx_wait "http://127.0.0.1:$port/pl.txt"

sent_since() {  # bytes nginx sent after line $1 of its log, and the requests
    tail -n +"$(( $1 + 1 ))" "$work/nginx/access.log" | awk '{ b += $3; n++ } END { printf "%d %d\n", b, n }'
}
log_lines() { wc -l < "$work/nginx/access.log"; }
TIMEFORMAT='%R %U %S'

# Each client starts from the old file; setting up and checking the result are
# outside the timed part.
prepare_ours() {
    rm -rf "$work/game" && mkdir -p "$work/game/pack" "$work/game/BGM"
    cp "$work/old" "$work/game/pack/big.epk"
    for m in BGM/xmas.mp3 granny2.dll pack/Zone.epk pack/PC.epk pack/pc2.epk; do : > "$work/game/$m"; done
}
run_ours() { "$runner" "$work/game" "http://127.0.0.1:$port"; }
result_ours() { echo "$work/game/pack/big.epk"; }
prepare_zsync() { rm -f "$work/zsync.out" "$work/zsync.out.part"; }
run_zsync() {
    cd "$work" && zsync -q -i "$work/old" -o "$work/zsync.out" "http://127.0.0.1:$port/client/pack/big.epk.zsync"
}
result_zsync() { echo "$work/zsync.out"; }

measure() {  # "wall cpu bytes requests" of one run of client $1 (cpu: user + system of its processes)
    local before t
    "prepare_$1"
    before=$(log_lines)
    t=$( { time "run_$1" > /dev/null 2>&1 ; } 2>&1 | awk '{ printf "%.3f %.3f", $1, $2 + $3 }')
    [ "$(md5sum < "$("result_$1")" | cut -d' ' -f1)" = "$want" ] || { echo "$1: wrong result" >&2; exit 1; }
    echo "$t $(sent_since "$before")"
}
better() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (x[1] <= y[1] ? a : b) }'; }

best_ours="999 0 0 0"; best_zsync="999 0 0 0"
for _ in 1 2 3; do
    best_ours=$(better "$best_ours" "$(measure ours)")
    best_zsync=$(better "$best_zsync" "$(measure zsync)")
done
read -r t_ours c_ours b_ours n_ours <<< "$best_ours"
read -r t_zsync c_zsync b_zsync n_zsync <<< "$best_zsync"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'pack: %d MiB, 1 MiB changed, 4 KiB inserted; nginx on 127.0.0.1\n' "$mib"
printf '%-10s %8s %8s %12s %9s\n' client "wall s" "CPU s" "bytes sent" requests
printf '%-10s %8.2f %8.2f %12d %9d\n' launcher "$t_ours" "$c_ours" "$b_ours" "$n_ours" \
    zsync "$t_zsync" "$c_zsync" "$b_zsync" "$n_zsync"
printf 'launcher/zsync: %sx the wall time, %sx the CPU time, %sx the bytes (the launcher also fetches pl.txt)\n' \
    "$(ratio "$t_ours" "$t_zsync")" "$(ratio "$c_ours" "$c_zsync")" "$(ratio "$b_ours" "$b_zsync")"
printf 'load: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
