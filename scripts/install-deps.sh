#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and run the demo.
# Idempotent: packages already present are left as they are.
# With --windows: also what the Windows cross-build needs (scripts/windows-deps.sh, scripts/build-windows.sh).
# With --bench: also the reference tools of the benchmarks in bench/ (bench/compare_releases.sh).
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools
    qt6-webengine-dev qt6-webengine-dev-tools libqt6opengl6-dev
    libgl-dev libxkbcommon-dev
    libcurl4-openssl-dev libssl-dev libzip-dev zlib1g-dev libsodium-dev minisign
    libbenchmark-dev
    clang libclang-rt-14-dev
    nginx-light python3 python3-pyftpdlib
    unzip zip coreutils xvfb xauth
    curl
    wine wine64  # runs the update script under a real command interpreter in the tests
    openssl curl  # the tests' certificate authority; the download benchmark's anchor
    zsync  # the delta tests' reference: zsyncmake and the zsync client
    libzstd-dev zstd  # patches and compressed copies; the zstd program is the patch tests' reference
    rsync  # the operator's upload and release steps in the README
)
if [ "${1:-}" = "--bench" ]; then
    packages+=(
        xdelta3 zstd  # the per-file patch tools the launcher's patch day is compared with
    )
fi
if [ "${1:-}" = "--windows" ]; then
    packages+=(
        g++-mingw-w64-x86-64-posix dpkg-dev
        libnghttp2-dev  # the version of nghttp2 the Windows build of curl is made from
        autoconf automake libtool make perl xz-utils
        xdotool  # the Windows end-to-end test's keys: the self-update message, Start, Configuration
        osslsigncode  # signs the package (package-windows.sh --sign) and verifies it in the tests
        icoutils  # wrestool and icotool: the tests read the executables' resources back; scripts/make-icon.sh
        librsvg2-bin  # rsvg-convert: scripts/make-icon.sh renders the icon's drawing
        softhsm2 libengine-pkcs11-openssl  # the signing check's PKCS#11 token, and osslsigncode's way to it
    )
fi

# One query for all of them: a query per package takes seconds on a busy machine.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
    grep -qx "$p install ok installed" <<<"$installed" || missing+=("$p")
done

if ((${#missing[@]})); then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
