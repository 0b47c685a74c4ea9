#!/usr/bin/env bash
# Builds the Windows (x86_64-w64-mingw32) libraries patcher.exe links against, from Debian's own source
# packages: zlib, libzip, curl (Schannel TLS), libsodium and Qt 6 qtbase. They go to PATCHER_WINDOWS_DEPS
# (default ~/.cache/patcher-windows); a part already built from the same source version and options is skipped.
# Usage: scripts/windows-deps.sh [part...]   (parts: zlib libzip curl libsodium qtbase; default all, in order)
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
deb_src_file=/etc/apt/sources.list.d/patcher-deb-src.sources
have_sources() { [ -n "$(apt-cache showsrc --only-source zlib 2>/dev/null)" ]; }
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

mkdir -p "$deps/src" "$deps/build" "$deps/stamps"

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
curl_options=(-DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON
    -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF)
libsodium_options=(--disable-static --enable-shared)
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
build_curl() { cmake_part "$1" "$2" "${curl_options[@]}"; }
build_qtbase() { cmake_part "$1" "$2" "${qtbase_options[@]}"; }
build_libsodium() {
    local src=$1 build=$2
    [ -x "$src/configure" ] || (cd "$src" && autoreconf -fi)
    mkdir -p "$build"
    (cd "$build" &&
        "$src/configure" --host=$triple --prefix="$deps" CC=$triple-gcc-posix "${libsodium_options[@]}" &&
        make -j"$jobs" && make install)
}

declare -A source_package=([zlib]=zlib [libzip]=libzip [curl]=curl [libsodium]=libsodium [qtbase]=qt6-base)
declare -A linux_package=([zlib]=zlib1g-dev [libzip]=libzip-dev [curl]=libcurl4-openssl-dev
    [libsodium]=libsodium-dev [qtbase]=qt6-base-dev)

build_part() {
    local part=$1 pkg=${source_package[$1]} version stamp wanted src started
    version=$(source_version "$pkg" "${linux_package[$part]}")
    [ -n "$version" ] || { echo "windows-deps: no source package '$pkg' found" >&2; exit 1; }
    local -n options=${part}_options
    wanted="$pkg $version ${options[*]}"
    stamp=$deps/stamps/$part
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
        log "$part $version: already built, skipped"
        return
    fi
    started=$SECONDS
    log "$part $version: building"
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

parts=("$@")
((${#parts[@]})) || parts=(zlib libzip curl libsodium qtbase)
total=$SECONDS
for part in "${parts[@]}"; do
    [ -n "${source_package[$part]:-}" ] || { echo "windows-deps: unknown part '$part'" >&2; exit 2; }
    build_part "$part"
done
log "all parts ready in $deps ($(((SECONDS - total) / 60)) min $(((SECONDS - total) % 60)) s)"
