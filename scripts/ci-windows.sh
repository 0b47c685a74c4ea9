#!/usr/bin/env bash
# CI's Windows step: makes the cross-built Windows libraries ready, then runs
# scripts/test-windows.sh (the Windows suites and the end-to-end run under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

# The Windows libraries (scripts/windows-deps.sh) take well over an hour to
# build cold on two cores, more than a CI run has left. A machine without them
# restores the prebuilt prefix that lies beside the project (checked against its
# SHA256SUMS); the script then rebuilds only what its stamps call for, and says
# so (status 3: refused or left out, and the step is skipped).
deps="${PATCHER_WINDOWS_DEPS:-$HOME/.cache/patcher-windows}"
prebuilt="$PWD/../shared/windows-deps/patcher-windows-deps.tar.xz"
skip_windows() {
    echo "Windows step skipped: $1 (scripts/windows-deps.sh makes them;"
    echo "a cold build takes about 90 minutes on two cores, past this run's time)."
}
started=$SECONDS
deps_args=()
# Restored only when one of these long builds is missing. A part the prebuilt
# prefix lacks (zstd, which builds in seconds) is not among them: the script
# builds it alone, whether the prefix was kept or restored.
if ! ls "$deps/stamps/"{zlib,libzip,curl,libsodium,qtbase} >/dev/null 2>&1; then
    deps_args=(--restore "$prebuilt")
fi
if [ ${#deps_args[@]} -gt 0 ] && [ ! -f "$prebuilt" ]; then
    skip_windows "no cross-built Windows libraries in $deps and none at $prebuilt to restore"
else
    status=0
    bash scripts/windows-deps.sh "${deps_args[@]}" || status=$?
    echo "== windows libraries took $((SECONDS - started)) s"
    if ((status == 3)); then
        skip_windows "the Windows libraries in $deps could not be made ready here (above)"
    elif ((status != 0)); then
        exit "$status"
    else
        started=$SECONDS
        bash scripts/test-windows.sh
        echo "== windows took $((SECONDS - started)) s"
    fi
fi
