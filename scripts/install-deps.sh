#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and run the demo.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools
    qt6-webengine-dev qt6-webengine-dev-tools libqt6opengl6-dev
    libgl-dev libxkbcommon-dev
    libcurl4-openssl-dev libzip-dev zlib1g-dev libsodium-dev minisign
    libbenchmark-dev
    clang libclang-rt-14-dev
    nginx-light python3 python3-pyftpdlib
    unzip zip coreutils xvfb xauth
    curl
    wine wine64  # runs the update script under a real command interpreter in the tests
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
