#!/usr/bin/env bash
# A patch day on real releases: adjacent releases of packages from the npm
# registry (a text-heavy package, a native binary, a many-file tree) and a
# synthetic pack, each brought from the previous release to the next by the
# launcher in every way it can fetch a changed file, next to the per-file patch
# tools, rsync and the zsync client, all on 127.0.0.1 in one run.
# Run on demand, not in ctest.
#
#   bench/compare_releases.sh [build dir]   (default: build/test; needs update_runner and patchlist)
# Environment: BENCH_PORT (default 18210; BENCH_PORT+1 is rsync's daemon),
#   BENCH_CACHE (where the releases are kept, default ~/.cache/patcher-bench),
#   BENCH_PACK_MIB (the synthetic pack's size, default 256), BENCH_CASES (the
#   case names to run, default all), BENCH_REGISTRY (default https://registry.npmjs.org),
#   BENCH_DELTA_SIZES (the --delta-min-size values of extra block-delta rows, default 65536).
# Needs xdelta3, zstd, rsync and zsync (scripts/install-deps.sh --bench).
#
# For every case and way it prints the bytes nginx (or rsync's daemon) sent,
# the requests and the wall time. The launcher's bytes include its list. Every
# client starts from the old release and must end with exactly the new one.
# "patch tools" is the smallest of xdelta3 -9 and zstd -19 --patch-from for each
# changed file, plus zstd -19 of each added file: the bytes a per-file patch
# system ships, without any list.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/test}
port=${BENCH_PORT:-18210}
rsync_port=$((port + 1))
cache=${BENCH_CACHE:-$HOME/.cache/patcher-bench}
pack_mib=${BENCH_PACK_MIB:-256}
registry=${BENCH_REGISTRY:-https://registry.npmjs.org}
runner=$build/tests/update_runner
patchlist=$build/patchlist
for tool in "$runner" "$patchlist"; do
    [ -x "$tool" ] || { echo "no $tool (build update_runner and patchlist first)" >&2; exit 2; }
done
for tool in xdelta3 zstd rsync zsync zsyncmake curl nginx; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh --bench)" >&2; exit 2; }
done

# case name, package, the player's release, the new release; a third release in
# "two behind" rows is the one the patches were made from.
cases=(
    "text-patch typescript 5.4.4 5.4.5"
    "text-minor typescript 5.3.3 5.4.2"
    "text-two-behind typescript 5.4.2 5.4.5 5.4.4"
    "binary-patch @esbuild/linux-x64 0.25.0 0.25.1"
    "binary-minor @esbuild/linux-x64 0.24.2 0.25.0"
    "tree-minor date-fns 4.3.0 4.4.0"
    "pack-records synthetic"
)
selected=${BENCH_CASES:-}
delta_sizes=${BENCH_DELTA_SIZES-65536}

work=$(mktemp -d /tmp/releases-bench.XXXXXX)
nginx_pid=""
rsync_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    [ -n "$rsync_pid" ] && kill "$rsync_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$cache" "$work/www"

release() {  # the extracted tree of package $1 at version $2 (fetched once into the cache)
    local name=$1 version=$2 base tree
    base=${name##*/}
    tree="$cache/${name//\//_}-$version"
    if [ ! -d "$tree" ]; then
        curl -fsS -o "$tree.tgz" "$registry/$name/-/$base-$version.tgz"
        mkdir -p "$tree.tmp" && tar -C "$tree.tmp" -xzf "$tree.tgz" && rm -f "$tree.tgz"
        mv "$tree.tmp/package" "$tree" && rm -rf "$tree.tmp"
    fi
    echo "$tree"
}

synthetic_pack() {  # old and new trees of one pack with 43 changed 4 KiB records
    local dir="$cache/synthetic-$pack_mib"
    if [ ! -d "$dir/new" ]; then
        mkdir -p "$dir/old/pack" "$dir/new/pack"
        python3 - "$dir" "$pack_mib" <<'EOF'
import os, random, sys
folder, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
size = mib << 20
with open(os.path.join(folder, "old/pack/world.epk"), "wb") as f:
    for _ in range(mib):
        f.write(rng.randbytes(1 << 20))
with open(os.path.join(folder, "old/pack/world.epk"), "rb") as f:
    data = bytearray(f.read())
for record in sorted(rng.sample(range(size // 4096), 43)):
    data[record * 4096:(record + 1) * 4096] = rng.randbytes(4096)
with open(os.path.join(folder, "new/pack/world.epk"), "wb") as f:
    f.write(data)
for side in ("old", "new"):
    with open(os.path.join(folder, side, "pack/world.eix"), "wb") as f:
        f.write(side.encode() * 64)
EOF
    fi
    echo "$dir"
}

python3 "$here/bench/make_base_archives.py" "$work"
markers=(BGM/xmas.mp3 granny2.dll pack/Zone.epk pack/PC.epk pack/pc2.epk)

# shellcheck source=scripts/loopback-nginx.sh
source "$here/scripts/loopback-nginx.sh"
loopback_nginx_start "$work/nginx" "$port" "    default_type application/octet-stream;
    log_format sent '\$request_uri \$status \$bytes_sent';
    access_log $work/nginx/access.log sent;" "        root $work/www;
        gzip_static on;
        location / { }"
: > "$work/www/ready"
loopback_nginx_wait "http://127.0.0.1:$port/ready"

log_lines() { wc -l < "$work/nginx/access.log"; }
sent_since() {  # bytes nginx sent after line $1 of its log, and the requests
    tail -n +"$(( $1 + 1 ))" "$work/nginx/access.log" | awk '{ b += $3; n++ } END { printf "%d %d\n", b, n }'
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

same_tree() {  # whether game folder $1 holds every file of tree $2 with its bytes
    # (files the new release dropped may stay: the launcher removes nothing unlisted)
    local f
    while read -r f; do cmp -s "$1/$f" "$2/$f" || return 1; done < <(cd "$2" && find . -type f)
}

patchlist_help=$("$patchlist" --help 2>&1 || true)
patchlist_supports() { grep -q -- "$1" <<< "$patchlist_help"; }

row() { printf '%-16s %-26s %12s %9s %8s\n' "$@"; }

run_launcher() {  # way name, old tree, new tree, patchlist options...
    local way=$1 old=$2 new=$3 site before start
    shift 3
    site="$work/www/$way"
    rm -rf "$site" && mkdir -p "$site"
    cp -al "$new" "$site/client"
    "$patchlist" --client "$site/client" --main-archive "$work/main.zip" --main-url "http://127.0.0.1:$port/none/main.zip" \
        --pack-archive "$work/pack.zip" --pack-url "http://127.0.0.1:$port/none/pack.zip" -o "$site/pl.txt" "$@" >/dev/null 2>&1
    rm -rf "$work/game" && cp -a "$old" "$work/game"
    for m in "${markers[@]}"; do mkdir -p "$(dirname "$work/game/$m")" && : > "$work/game/$m"; done
    before=$(log_lines)
    start=$(now)
    "$runner" "$work/game" "http://127.0.0.1:$port/$way" >"$work/runner.log" 2>&1 || { echo "launcher ($way) failed:" >&2; tail "$work/runner.log" >&2; exit 1; }
    local t; t=$(elapsed "$start")
    same_tree "$work/game" "$new" || { echo "launcher ($way): wrong result" >&2; exit 1; }
    read -r bytes requests <<< "$(sent_since "$before")"
    row "$case_name" "launcher $way" "$bytes" "$requests" "$t"
    list_bytes=$(wc -c < "$site/pl.txt")
    list_gz_bytes=$( [ -f "$site/pl.txt.gz" ] && wc -c < "$site/pl.txt.gz" || gzip -9c "$site/pl.txt" | wc -c)
    launcher_bytes[$way]=$bytes
    rm -rf "$site"
}

run_patch_tools() {  # old tree, new tree: the smallest per-file patch, summed
    local old=$1 new=$2 total=0 f a b start
    start=$(now)
    while read -r f; do
        if [ -f "$old/$f" ]; then
            cmp -s "$old/$f" "$new/$f" && continue
            a=$(xdelta3 -e -9 -S djw -c -s "$old/$f" "$new/$f" 2>/dev/null | wc -c)
            b=$(zstd -19 -q --long=31 --patch-from="$old/$f" -c "$new/$f" 2>/dev/null | wc -c)
            total=$((total + (a < b ? a : b)))
        else
            total=$((total + $(zstd -19 -q -c "$new/$f" | wc -c)))
        fi
    done < <(cd "$new" && find . -type f | sed 's|^\./||')
    row "$case_name" "patch tools (per file)" "$total" "-" "$(elapsed "$start")"
    patch_tool_bytes=$total
}

run_rsync() {  # old tree, new tree, extra rsync options, label
    local old=$1 new=$2 extra=$3 label=$4 start out
    cat > "$work/rsyncd.conf" <<EOF
use chroot = no
[new]
    path = $new
    read only = yes
EOF
    rm -rf "$work/game" && cp -a "$old" "$work/game"
    start=$(now)
    out=$(rsync -rc $extra --delete --stats "rsync://127.0.0.1:$rsync_port/new/" "$work/game/")
    local t; t=$(elapsed "$start")
    same_tree "$work/game" "$new" || { echo "rsync: wrong result" >&2; exit 1; }
    local received sent
    received=$(awk -F': ' '/^Total bytes received/ { gsub(/,/, "", $2); print $2 }' <<< "$out")
    sent=$(awk -F': ' '/^Total bytes sent/ { gsub(/,/, "", $2); print $2 }' <<< "$out")
    row "$case_name" "$label" "$((received + sent))" "-" "$t"
}

run_zsync() {  # old tree, new tree: every changed file by the zsync client, added files whole
    local old=$1 new=$2 site="$work/www/zsync" before start f
    rm -rf "$site" && mkdir -p "$site" && cp -al "$new" "$site/client"
    rm -rf "$work/game" && cp -a "$old" "$work/game"
    while read -r f; do
        [ -f "$old/$f" ] && ! cmp -s "$old/$f" "$new/$f" || continue
        (cd "$(dirname "$site/client/$f")" && zsyncmake -u "$(basename "$f")" -o "$(basename "$f").zsync" "$(basename "$f")")
    done < <(cd "$new" && find . -type f | sed 's|^\./||')
    before=$(log_lines)
    start=$(now)
    while read -r f; do
        if [ -f "$old/$f" ]; then
            cmp -s "$old/$f" "$new/$f" && continue
            (cd "$work" && zsync -q -i "$old/$f" -o "$work/game/$f" "http://127.0.0.1:$port/zsync/client/$f.zsync" >/dev/null 2>&1)
        else
            mkdir -p "$(dirname "$work/game/$f")"
            curl -fsS -o "$work/game/$f" "http://127.0.0.1:$port/zsync/client/$f"
        fi
    done < <(cd "$new" && find . -type f | sed 's|^\./||')
    local t; t=$(elapsed "$start")
    (cd "$work/game" && find . -name '*.zs-old' -delete)
    while read -r f; do [ -f "$new/$f" ] || rm -f "$work/game/$f"; done < <(cd "$old" && find . -type f | sed 's|^\./||')
    same_tree "$work/game" "$new" || { echo "zsync: wrong result" >&2; exit 1; }
    read -r bytes requests <<< "$(sent_since "$before")"
    row "$case_name" "zsync client" "$bytes" "$requests" "$t"
    rm -rf "$site"
}

cat > "$work/rsyncd.conf" <<EOF
use chroot = no
EOF
rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" --config="$work/rsyncd.conf" &
rsync_pid=$!
sleep 0.5

echo "releases from $registry; nginx and rsync's daemon on 127.0.0.1; bytes sent to the client"
row case way bytes requests "wall s"
for entry in "${cases[@]}"; do
    read -r case_name package from to patched_from <<< "$entry"
    if [ -n "$selected" ] && ! grep -qw -- "$case_name" <<< "$selected"; then continue; fi
    if [ "$package" = synthetic ]; then
        dir=$(synthetic_pack); old=$dir/old; new=$dir/new; previous=$old
    else
        old=$(release "$package" "$from"); new=$(release "$package" "$to")
        previous=$old
        [ -n "${patched_from:-}" ] && previous=$(release "$package" "$patched_from")
    fi
    declare -A launcher_bytes=()
    changed=0; added=0
    while read -r f; do
        if [ -f "$old/$f" ]; then cmp -s "$old/$f" "$new/$f" || changed=$((changed + 1)); else added=$((added + 1)); fi
    done < <(cd "$new" && find . -type f | sed 's|^\./||')
    echo "# $case_name: $package $from -> $to$([ -n "${patched_from:-}" ] && echo ", patches from $patched_from only"): $(cd "$new" && find . -type f | wc -l) files, $changed changed, $added added"

    run_launcher whole "$old" "$new"
    run_launcher delta "$old" "$new" --delta
    for size in $delta_sizes; do
        run_launcher "delta-$((size / 1024))k" "$old" "$new" --delta --delta-min-size "$size"
    done
    if patchlist_supports --compress; then
        run_launcher compress "$old" "$new" --compress
    fi
    if patchlist_supports --patches-from; then
        run_launcher patches "$old" "$new" --patches-from "$previous" --compress --delta
    fi
    [ -n "${patched_from:-}" ] && continue
    run_patch_tools "$old" "$new"
    if [ -n "${launcher_bytes[patches]:-}" ]; then
        echo "  list: $list_bytes bytes, $list_gz_bytes compressed; launcher with patches / (patch tools + compressed list):" \
            "$(awk -v a="${launcher_bytes[patches]}" -v b="$patch_tool_bytes" -v c="$list_gz_bytes" 'BEGIN { printf "%.2f", a / (b + c) }')x"
    fi
    run_rsync "$old" "$new" "" "rsync -c"
    run_rsync "$old" "$new" "-z" "rsync -cz"
    run_zsync "$old" "$new"
done
printf 'load: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
