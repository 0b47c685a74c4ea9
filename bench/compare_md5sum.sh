#!/usr/bin/env bash
# Times `patchlist` against coreutils md5sum over the same client tree of about
# 1 GiB in 4,000 files of mixed sizes, checks that both give the same digests,
# and prints both times and the ratio. Run on demand, not in ctest.
#
#   bench/compare_md5sum.sh [path/to/patchlist]
# Without a path it takes the first patchlist in the standard build folders,
# Release ones first: build/release, build/bench, build/test, build/demo.
#
# The page cache cannot be dropped without privileges we do not assume, so
# both tools run once over the tree to warm it, then alternately three times;
# the best time of each is kept, since other work on a shared machine can only
# slow a run down. The load average is printed with the figures.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-}
if [ -z "$tool" ]; then
    for dir in release bench test demo; do
        if [ -x "$here/build/$dir/patchlist" ]; then tool=$here/build/$dir/patchlist; break; fi
    done
fi
[ -n "$tool" ] && [ -x "$tool" ] || {
    echo "no patchlist found in build/{release,bench,test,demo}: build one or give its path" >&2; exit 2; }
echo "patchlist: $tool" >&2

work=$(mktemp -d /tmp/patchlist-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
client=$work/client

# Mixed sizes, like a game client: many small files, some medium, a few large.
python3 - "$client" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20240501)
block = os.urandom(1 << 20)
def size_for(i):
    if i % 400 == 0: return rng.randint(24 << 20, 40 << 20)   # 10 large
    if i % 10 == 0:  return rng.randint(1 << 20, 2 << 20)     # ~390 medium
    return rng.randint(0, 96 << 10)                            # ~3600 small
total = 0
for i in range(4000):
    path = os.path.join(root, "d%02d" % (i % 37), "s%d" % (i % 5), "f%04d.bin" % i)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    n = size_for(i)
    with open(path, "wb") as f:
        f.write(i.to_bytes(4, "little"))   # no two files alike
        left = max(n - 4, 0)
        while left:
            f.write(block[: min(left, len(block))]); left -= min(left, len(block))
    total += n
print(f"tree: 4000 files, {total / (1 << 30):.2f} GiB, {os.cpu_count()} cores", file=sys.stderr)
EOF
python3 "$here/bench/make_base_archives.py" "$work"

run_patchlist() {
    "$tool" --client "$client" --main-archive "$work/main.zip" --main-url http://127.0.0.1/main.zip \
        --pack-archive "$work/pack.zip" --pack-url http://127.0.0.1/pack.zip -o "$work/pl.txt" 2>/dev/null
}
run_md5sum() {
    (cd "$client" && find . -type f -print0 | sort -z | xargs -0 md5sum) > "$work/md5sum.txt"
}
TIMEFORMAT='%R %U %S'
timed() {  # "wall cpu" seconds taken by "$@", cpu = user + sys of all its processes
    local t
    t=$( { time "$@" ; } 2>&1 )
    echo "$t" | awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }'
}

run_patchlist; run_md5sum                      # warm the cache for both
best() {  # keeps the run with the lower wall time: "wall cpu"
    awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (x[1] <= y[1] ? a : b) }'
}
t_tool="999999 0"; t_md5="999999 0"
for _ in 1 2 3; do
    t_tool=$(best "$t_tool" "$(timed run_patchlist)")
    t_md5=$(best "$t_md5" "$(timed run_md5sum)")
done
read -r wall_tool cpu_tool <<< "$t_tool"
read -r wall_md5 cpu_md5 <<< "$t_md5"

# Same digests for the same names: "name=length digest" against "digest  ./name".
sed -n '/^\[Files\]$/,$p' "$work/pl.txt" | tail -n +2 | sed -E 's/^(.*)=[0-9]+ ([0-9a-f]{32})$/\2 \1/' \
    | sort > "$work/a.txt"
sed -E 's/^([0-9a-f]{32})  \.\/(.*)$/\1 \2/' "$work/md5sum.txt" | sort > "$work/b.txt"
if ! cmp -s "$work/a.txt" "$work/b.txt" || [ "$(wc -l < "$work/a.txt")" -ne 4000 ]; then
    echo "digests differ between patchlist and md5sum" >&2
    diff "$work/a.txt" "$work/b.txt" | head >&2
    exit 1
fi

# CPU time shows whether the digest itself got slower; wall time is the target.
awk -v wt="$wall_tool" -v ct="$cpu_tool" -v wm="$wall_md5" -v cm="$cpu_md5" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
    printf "patchlist: %.2f s wall, %.2f s CPU (best of 3)\n", wt, ct
    printf "md5sum:    %.2f s wall, %.2f s CPU (best of 3)\n", wm, cm
    printf "ratio:     %.2fx faster (wall)\nload:      %s\n", wm / wt, load
}'
