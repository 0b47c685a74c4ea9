#!/usr/bin/env bash
# Builds and runs the tests under sanitizers, and the fuzz targets for a bounded
# time. Called by .ci/run after scripts/test.sh; a developer can run it alone.
#   scripts/test-sanitizers.sh [asan|tsan|fuzz ...]   (default: asan tsan fuzz)
# Build folders: build/asan, build/tsan, build/fuzz (SANITIZER_BUILD_PREFIX=/x/b- gives /x/b-asan ...).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="${SANITIZER_BUILD_PREFIX:-$root/build/}"
supp="$root/scripts/sanitizers"
fuzz_seconds="${FUZZ_SECONDS:-60}"
# A fixed seed makes a CI run repeat the inputs a developer's run of the same
# length tried; FUZZ_SEED=0 lets libFuzzer pick one (for longer, exploring runs).
fuzz_seed="${FUZZ_SEED:-1}"
steps=("$@")
((${#steps[@]})) || steps=(asan tsan fuzz)

# Tests that run a Downloader thread, the window or the news fetch: the ones ThreadSanitizer
# can say something about (cancel flag, self-update flag, digest table).
thread_tests=(tst_downloader tst_runsummary tst_filepasses tst_handover tst_archives tst_transfer tst_recovery
              tst_killrestart tst_mainwindow tst_newsview tst_endtoend tst_signedlist tst_connections
              tst_deltafetch tst_runlog tst_patchfetch tst_newsweb)

# The libFuzzer targets in fuzz/, each run for fuzz_seconds from its kept corpus.
fuzz_targets=(fuzz_patchlist fuzz_memberpath fuzz_listsignature fuzz_controlfile fuzz_byteranges fuzz_patchsection)

# Tests that create the window, and with it a web page.
webengine_tests='^(tst_mainwindow|tst_endtoend|tst_newsweb)$'

configure() {  # dir, extra cmake arguments...
    local dir="$1"; shift
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
}

run_asan() {
    local dir="${prefix}asan"
    configure "$dir" -DPATCHER_SANITIZE=address,undefined
    cmake --build "$dir" -j"$(nproc)"
    # detect_leaks=0: Qt, fontconfig and the browser engine keep process-lifetime
    # allocations that LeakSanitizer reports as leaks on exit.
    local asan="detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
    ASAN_OPTIONS="$asan" ctest --test-dir "$dir" --output-on-failure -j2 --timeout 900 -E "$webengine_tests"
    # The browser engine's own allocator frees with a size other than it
    # allocated (new-delete-type-mismatch inside libQt6WebEngineCore, when a
    # page is destroyed); that one check is off for the tests that show a page.
    ASAN_OPTIONS="$asan:new_delete_type_mismatch=0" \
        ctest --test-dir "$dir" --output-on-failure -j2 --timeout 900 -R "$webengine_tests"
}

run_tsan() {
    local dir="${prefix}tsan"
    configure "$dir" -DPATCHER_SANITIZE=thread
    cmake --build "$dir" -j"$(nproc)" --target "${thread_tests[@]}" update_runner
    local regex
    regex="^($(IFS='|'; echo "${thread_tests[*]}"))\$"
    # Debian's Qt, glib, libcurl and the browser engine are not instrumented.
    # ignore_noninstrumented_modules: the memory calls they make (memcpy,
    # free, ...) are not checked, since the locks that order them (Qt's
    # futex mutexes) are invisible; every access made by our code still is,
    # and their pthread and file-descriptor synchronisation still counts.
    # die_after_fork=0: QProcess starts programs (pyftpdlib, the update runner,
    # the stand-ins) by forking this multi-threaded process; by default the
    # checker ends such a child instead of letting it run them.
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:die_after_fork=0:suppressions=$supp/tsan.supp" \
        ctest --test-dir "$dir" --output-on-failure -j2 --timeout 900 -R "$regex"
}

run_fuzz() {
    local dir="${prefix}fuzz"
    CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPATCHER_BUILD_FUZZ=ON -DPATCHER_SANITIZE=address,undefined -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$dir" -j"$(nproc)" --target "${fuzz_targets[@]}"
    local target work
    for target in "${fuzz_targets[@]}"; do
        # New inputs go to a scratch folder; the kept corpus stays as it is.
        work="$(mktemp -d)"
        (cd "$work" && ASAN_OPTIONS="detect_leaks=1" "$dir/fuzz/$target" -max_total_time="$fuzz_seconds" -seed="$fuzz_seed" \
            -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "$root/fuzz/corpus/$target")
        rm -rf "$work"
    done
}

for step in "${steps[@]}"; do
    start=$(date +%s)
    "run_$step"
    echo "== $step took $(( $(date +%s) - start )) s"
done
