#!/usr/bin/env bash
# Builds the Windows (x86_64-w64-mingw32) libraries patcher.exe links against, from Debian's own source
# packages: zlib, libzip, nghttp2 (HTTP/2 for curl), curl (Schannel TLS), libsodium, zstd (patches, static) and
# Qt 6 qtbase. They go to PATCHER_WINDOWS_DEPS
# (default ~/.cache/patcher-windows); a part already built from the same source version and options is skipped.
# Usage: scripts/windows-deps.sh [part...]   (parts: zlib libzip nghttp2 curl libsodium zstd qtbase; default all,
#        in order)
#        scripts/windows-deps.sh --restore [FILE] [part...]
#            first unpacks FILE (default ../shared/windows-deps/patcher-windows-deps.tar.xz beside the project),
#            a tar of a prefix this script filled, after checking it against the SHA256SUMS file beside it.
# A part whose stamp differs from what this machine would build:
#   - other options: rebuilt;
#   - the same upstream version with another Debian revision (a security update): used as it is, said once;
#   - another upstream version: rebuilt, except under CI (CI=true), where a rebuild does not fit in the run:
#     the part is left out, and the script ends with status 3 once every part was looked at.
# Status 3 also when a restore is refused (a missing file or checksum, a checksum that differs): the folder is
# then left exactly as it was.
set -euo pipefail
shopt -s inherit_errexit

repo=$(cd "$(dirname "$0")/.." && pwd)
deps=${PATCHER_WINDOWS_DEPS:-$HOME/.cache/patcher-windows}
triple=x86_64-w64-mingw32
jobs=${JOBS:-$(nproc)}
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
export PATCHER_WINDOWS_DEPS=$deps

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

log() { printf '== %s\n' "$*"; }

"$repo/scripts/install-deps.sh" --windows

# apt-get source needs a deb-src entry. Make it from the machine's own Debian sources (the same mirrors,
# suites and keys), in a file of its own; nothing to do when source entries are already there.
# Only when a part is built from source: a restored or current prefix needs no sources.
have_sources() { [ -n "$(apt-cache showsrc --only-source zlib 2>/dev/null)" ]; }
ensure_source_entries() {
    local deb_src_file=/etc/apt/sources.list.d/patcher-deb-src.sources entry
    if ! have_sources; then
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            # deb822: every stanza that lists binary packages, repeated for source packages.
            entry=$(awk -v RS= '/(^|\n)Types:[^\n]*[ \t]deb([ \t]|\n|$)/ {
                        out = ""
                        n = split($0, lines, "\n")
                        for (i = 1; i <= n; i++) {
                            if (lines[i] ~ /^#/) continue
                            if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
                            out = out lines[i] "\n"
                        }
                        printf "%s\n", out
                    }' /etc/apt/sources.list.d/debian.sources)
        elif [ -f /etc/apt/sources.list ]; then
            deb_src_file=/etc/apt/sources.list.d/patcher-deb-src.list
            entry=$(sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list)
        else
            echo "windows-deps: no Debian sources file to derive a deb-src entry from" >&2
            exit 1
        fi
        [ -n "$entry" ] || { echo "windows-deps: no 'deb' entry found in the Debian sources file" >&2; exit 1; }
        if [ ! -f "$deb_src_file" ] || [ "$(cat "$deb_src_file")" != "$entry" ]; then
            log "writing $deb_src_file"
            printf '%s\n' "$entry" | $SUDO tee "$deb_src_file" >/dev/null
        fi
        $SUDO apt-get update -qq
        have_sources || { echo "windows-deps: apt-get update did not make source packages available" >&2; exit 1; }
    fi
}

# The source version to build: the one this machine's own (Linux) build of the library comes from, so both
# builds of the project use the same library versions (and Qt's host tools match the Qt being built).
source_version() { # source-package installed-binary-package
    local version
    version=$(dpkg-query -W -f='${source:Version}' "$2" 2>/dev/null || true)
    [ -n "$version" ] || version=$(apt-cache showsrc --only-source "$1" 2>/dev/null |
        awk '/^Version:/ && !found++ { print $2 }')
    printf '%s' "$version"
}

# Fetches and unpacks a source package once per version; prints the unpacked folder.
fetch_source() {
    local pkg=$1 version=$2 dir=$deps/src/$1_${2#*:}
    if [ ! -f "$dir/.unpacked" ]; then
        rm -rf "$dir"
        mkdir -p "$dir"
        (cd "$dir" && apt-get source -qq --only-source "$pkg=$version" >&2)
        touch "$dir/.unpacked"
    fi
    find "$dir" -mindepth 1 -maxdepth 1 -type d -print -quit
}

cmake_part() { # src build options...
    local src=$1 build=$2
    shift 2
    cmake -S "$src" -B "$build" -G Ninja -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPATCHER_WINDOWS_DEPS="$deps" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" "$@"
    cmake --build "$build" -j"$jobs"
    cmake --install "$build"
}

# Options per part; they are part of the stamp, so changing them here rebuilds that part.
zlib_options=()
libzip_options=(-DBUILD_SHARED_LIBS=ON -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF)
# The library alone: no applications, no documentation. MinGW has both clock_gettime and GetTickCount64,
# and nghttp2 1.52 then leaves its clock_gettime fallback undefined: take the Windows clock alone.
nghttp2_options=(-DENABLE_LIB_ONLY=ON -DENABLE_SHARED_LIB=ON -DENABLE_STATIC_LIB=OFF -DENABLE_DOC=OFF
    -DENABLE_FAILMALLOC=OFF -DENABLE_HTTP3=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DHAVE_CLOCK_GETTIME=0)
# HTTP/2 through nghttp2: several transfers multiplexed over one https connection.
curl_options=(-DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON
    -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF)
libsodium_options=(--disable-static --enable-shared)
# The library alone, static: patcher.exe and patchlist.exe carry the decoder and encoder, no DLL beside them.
# No worker threads (frames are made one at a time) and no decoder of pre-1.0 frames.
zstd_options=(-DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF
    -DZSTD_BUILD_CONTRIB=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF)
qtbase_options=(-DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=ON
    -DFEATURE_tabletevent=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF
    -DFEATURE_openssl=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF -DFEATURE_vulkan=OFF -DFEATURE_jpeg=OFF
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_pcre2=OFF
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_doubleconversion=OFF
    -DFEATURE_system_libb2=OFF)

build_zlib() {
    # Debian's repacked source drops win32/, whose version resource zlib's CMake build compiles into the DLL:
    # an empty one serves.
    [ -f "$1/win32/zlib1.rc" ] || { mkdir -p "$1/win32" && printf '1 VERSIONINFO\nBEGIN\nEND\n' >"$1/win32/zlib1.rc"; }
    cmake_part "$1" "$2" "${zlib_options[@]}"
}
build_libzip() { cmake_part "$1" "$2" "${libzip_options[@]}"; }
build_nghttp2() { cmake_part "$1" "$2" "${nghttp2_options[@]}"; }
build_curl() { cmake_part "$1" "$2" "${curl_options[@]}"; }
build_qtbase() { cmake_part "$1" "$2" "${qtbase_options[@]}"; }
# zstd's CMake project lies in build/cmake of its source.
build_zstd() { cmake_part "$1/build/cmake" "$2" "${zstd_options[@]}"; }
build_libsodium() {
    local src=$1 build=$2
    [ -x "$src/configure" ] || (cd "$src" && autoreconf -fi)
    mkdir -p "$build"
    (cd "$build" &&
        "$src/configure" --host=$triple --prefix="$deps" CC=$triple-gcc-posix "${libsodium_options[@]}" &&
        make -j"$jobs" && make install)
}

declare -A source_package=([zlib]=zlib [libzip]=libzip [nghttp2]=nghttp2 [curl]=curl [libsodium]=libsodium
    [zstd]=libzstd [qtbase]=qt6-base)
declare -A linux_package=([zlib]=zlib1g-dev [libzip]=libzip-dev [nghttp2]=libnghttp2-dev [curl]=libcurl4-openssl-dev
    [libsodium]=libsodium-dev [zstd]=libzstd-dev [qtbase]=qt6-base-dev)

# What a part's stamp ("package version options...") says against what this machine would build:
# current, options (same version, other options), revision (same upstream version and options, another
# Debian revision) or upstream (another package or upstream version, whatever the options).
stamp_verdict() { # stamp wanted
    [ "$1" = "$2" ] && { echo current; return; }
    local have_pkg have_version have_options want_pkg want_version want_options
    read -r have_pkg have_version have_options <<<"$1"
    read -r want_pkg want_version want_options <<<"$2"
    if [ "$have_pkg" != "$want_pkg" ] ||
        [ "$(upstream_version "$have_version")" != "$(upstream_version "$want_version")" ]; then
        echo upstream
    elif [ "$have_version" != "$want_version" ] && [ "$have_options" = "$want_options" ]; then
        echo revision
    else
        echo options
    fi
}
# A Debian version without its revision (the part after the last "-"); the epoch stays.
upstream_version() { case $1 in *-*) printf '%s' "${1%-*}" ;; *) printf '%s' "$1" ;; esac; }

left_out=()
build_part() {
    local part=$1 pkg=${source_package[$1]} version stamp wanted src started have=""
    version=$(source_version "$pkg" "${linux_package[$part]}")
    [ -n "$version" ] || { echo "windows-deps: no source package '$pkg' found" >&2; exit 1; }
    local -n options=${part}_options
    wanted="$pkg $version ${options[*]}"
    stamp=$deps/stamps/$part
    [ -f "$stamp" ] && have=$(cat "$stamp")
    if [ -n "$have" ]; then
        local built
        read -r _ built _ <<<"$have"
        case $(stamp_verdict "$have" "$wanted") in
        current)
            log "$part $version: already built, skipped"
            return ;;
        revision)
            log "$part: built from $built, this machine has $version (same upstream version): used as it is"
            return ;;
        options)
            log "$part $version: built with other options, rebuilding" ;;
        upstream)
            if [ "${CI:-}" = true ]; then
                log "$part: built from $built, this machine has $version; a rebuild does not fit in CI: left out"
                left_out+=("$part")
                return
            fi
            log "$part: built from $built, this machine has $version: rebuilding" ;;
        esac
    fi
    started=$SECONDS
    log "$part $version: building"
    ensure_source_entries
    src=$(fetch_source "$pkg" "$version")
    # A build folder of another version or other options is started afresh; an interrupted one continues.
    if [ ! -f "$deps/build/$part.wanted" ] || [ "$(cat "$deps/build/$part.wanted")" != "$wanted" ]; then
        rm -rf "$deps/build/$part"
        printf '%s' "$wanted" >"$deps/build/$part.wanted"
    fi
    "build_$part" "$src" "$deps/build/$part"
    printf '%s' "$wanted" >"$stamp"
    log "$part $version: built in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
}

# Unpacks a prefix made by this script into $deps, once its checksum matches the SHA256SUMS line beside it.
# Anything already in $deps except the sources and build folders is replaced; nothing changes on a refusal.
restore_prefix() { # file
    local file=$1 sums sum expected actual unpacked started=$SECONDS
    refuse() { echo "windows-deps: restore of $file refused: $*" >&2; exit 3; }
    [ -f "$file" ] || refuse "no such file"
    sums=$(dirname "$file")/SHA256SUMS
    [ -f "$sums" ] || refuse "no SHA256SUMS beside it"
    expected=$(awk -v name="$(basename "$file")" '{ n = $2; sub(/^\*/, "", n) } n == name { print $1; exit }' "$sums")
    [ -n "$expected" ] || refuse "$sums has no line for $(basename "$file")"
    actual=$(sha256sum "$file" | cut -d' ' -f1)
    [ "$actual" = "$expected" ] || refuse "its SHA-256 is $actual, $sums says $expected"
    mkdir -p "$(dirname "$deps")"
    unpacked=$(mktemp -d "$deps.restore.XXXXXX")
    if ! tar -C "$unpacked" -xJf "$file" || [ ! -d "$unpacked/stamps" ]; then
        rm -rf "$unpacked"
        refuse "it does not unpack to a prefix with a stamps/ folder"
    fi
    local kept
    for kept in src build; do
        [ -d "$deps/$kept" ] && mv "$deps/$kept" "$unpacked/$kept"
    done
    rm -rf "$deps"
    mv "$unpacked" "$deps"
    log "restored $deps from $file in $((SECONDS - started)) s"
}

restore=""
if [ "${1:-}" = "--restore" ]; then
    shift
    restore=$repo/../shared/windows-deps/patcher-windows-deps.tar.xz
    if [ $# -gt 0 ] && [ -z "${source_package[$1]:-}" ]; then
        restore=$1
        shift
    fi
fi
parts=("$@")
((${#parts[@]})) || parts=(zlib libzip nghttp2 curl libsodium zstd qtbase)
for part in "${parts[@]}"; do
    [ -n "${source_package[$part]:-}" ] || { echo "windows-deps: unknown part '$part'" >&2; exit 2; }
done
[ -z "$restore" ] || restore_prefix "$restore"
mkdir -p "$deps/src" "$deps/build" "$deps/stamps"
total=$SECONDS
for part in "${parts[@]}"; do
    build_part "$part"
done
if ((${#left_out[@]})); then
    log "not ready in $deps: ${left_out[*]} left out"
    exit 3
fi
log "all parts ready in $deps ($(((SECONDS - total) / 60)) min $(((SECONDS - total) % 60)) s)"
