#!/usr/bin/env bash
# Builds the Windows binaries (scripts/build-windows.sh, then the shipped folder
# with scripts/package-windows.sh) and runs them under Wine, against the same
# loopback HTTP and FTP servers as the native tests:
#   - the Qt Test suites of the update run, transfers, archives, zstd patches,
#     the launch, the self-update handover and the folder lock, as Windows executables;
#   - what Windows sees of the executables and the signing of the package
#     (scripts/windows-package-check.sh);
#   - the packaged patcher.exe end to end (scripts/windows-endtoend.sh): a fresh
#     game folder whose path has a space and non-ASCII letters, the self-update
#     through Wine's command interpreter, and the skip marker.
# Wine runs in a prefix of its own in the build folder; C: gets a known volume
# serial, which the launch tests expect in vftmfzs.
# Usage: scripts/test-windows.sh [build-dir]   (default build/windows)
# Needs the Windows libraries of scripts/windows-deps.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/windows}"
deps="${PATCHER_WINDOWS_DEPS:-$HOME/.cache/patcher-windows}"
suites=(tst_checkrules tst_patchlist tst_patchlisttool tst_transfer tst_archives tst_downloader tst_runsummary tst_filepasses tst_recovery
        tst_patchfetch tst_launch tst_handover tst_folderlock)

bash "$root/scripts/install-deps.sh" --windows
# A publisher with quotes, a backslash and a letter beyond ASCII: the version information must keep it as it is.
bash "$root/scripts/build-windows.sh" "$build" -DPATCHER_UPDATE_URL="http://127.0.0.1:${PATCHER_WINDOWS_TEST_PORT:-18093}" \
    '-DPATCHER_PUBLISHER=Jocuri "Ostrid" Ș.R.L. \ test'
bash "$root/scripts/package-windows.sh" "$build"

# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh" "$build" "$deps"

results="$build/test-results"
rm -rf "$results"
mkdir -p "$results"
failed=()
run_suite() {
    local name=$1 started=$SECONDS status=0 pid lingered=""
    # Qt Test's own output file: Wine does not pass a Windows program's buffered
    # standard output on reliably when it ends.
    "$wine" "$build/$name.exe" -o "$(winepath -w "$results/$name.txt"),txt" >"$results/$name.log" 2>&1 &
    pid=$!
    local deadline=$((SECONDS + 900)) finished_at=""
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do
        # A suite that has reported and does not end is a failure of its own:
        # the launcher's update script waits for its process to end, too.
        if [ -z "$finished_at" ] && grep -q '^\*\*\*\*\*\*\*\*\* Finished testing' "$results/$name.txt" 2>/dev/null; then
            finished_at=$SECONDS
        fi
        if [ -n "$finished_at" ] && ((SECONDS - finished_at > 30)); then
            lingered=" (did not exit within 30 s of its last test; ended)"
            kill "$pid" 2>/dev/null || true
            break
        fi
        sleep 1
    done
    kill -0 "$pid" 2>/dev/null && { kill "$pid" 2>/dev/null || true; }
    wait "$pid" 2>/dev/null || status=$?
    local totals
    totals=$(grep -h '^Totals:' "$results/$name.txt" 2>/dev/null || echo "no result")
    printf '%-18s %s (%d s)%s\n' "$name" "$totals" $((SECONDS - started)) "$lingered"
    if [ -n "$lingered" ] || ((status != 0)); then
        failed+=("$name")
    fi
    if [[ " ${failed[*]} " == *" $name "* ]]; then
        grep -h -A2 '^FAIL!' "$results/$name.txt" 2>/dev/null | head -20 || true
    fi
}
for suite in "${suites[@]}"; do
    run_suite "$suite"
done

started=$SECONDS
if bash "$root/scripts/windows-package-check.sh" "$build" >"$results/packagecheck.log" 2>&1; then
    printf '%-18s passed (%d s)\n' packagecheck $((SECONDS - started))
else
    printf '%-18s FAILED (%d s):\n' packagecheck $((SECONDS - started))
    grep -v '^PASS' "$results/packagecheck.log" | tail -20
    failed+=(packagecheck)
fi

started=$SECONDS
if bash "$root/scripts/windows-endtoend.sh" "$build" >"$results/endtoend.log" 2>&1; then
    printf '%-18s passed (%d s)\n' endtoend $((SECONDS - started))
else
    printf '%-18s FAILED (%d s); the last lines of %s:\n' endtoend $((SECONDS - started)) "$results/endtoend.log"
    tail -20 "$results/endtoend.log"
    failed+=(endtoend)
fi

"$wineserver" -k 2>/dev/null || true
total=$((${#suites[@]} + 2))
passed=$((total - ${#failed[@]}))
echo
echo "$((100 * passed / total))% tests passed, ${#failed[@]} tests failed out of $total"
if ((${#failed[@]})); then
    echo "The following tests FAILED: ${failed[*]}"
    exit 8
fi
