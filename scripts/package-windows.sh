#!/usr/bin/env bash
# Makes the folder an operator ships to Windows players, and a zip of it: patcher.exe with exactly the
# DLLs it loads (Qt, libcurl, libzip, zlib and the MinGW runtime, found by walking the import tables) and
# the Qt plugins it needs (the windows platform and its native style), nothing else.
# Usage: scripts/package-windows.sh [build-dir] [output-folder]
#   (defaults build/windows and <build-dir>/package/patcher-windows; the zip lies next to the folder)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
deps=${PATCHER_WINDOWS_DEPS:-$HOME/.cache/patcher-windows}
build=${1:-$repo/build/windows}
out=${2:-$build/package/patcher-windows}
triple=x86_64-w64-mingw32

exe=$build/patcher.exe
[ -f "$exe" ] || { echo "package-windows: no $exe; run scripts/build-windows.sh first" >&2; exit 1; }

# Where the DLLs come from: the cross-built libraries, then MinGW's runtime. A DLL found in none of them
# is part of Windows itself (KERNEL32.dll, USER32.dll, ...) and is not shipped.
search=("$deps/bin" "$(dirname "$($triple-g++-posix -print-libgcc-file-name)")" "/usr/$triple/lib")
find_dll() {
    local dir
    for dir in "${search[@]}"; do
        # Windows compares DLL names without regard to case.
        local hit
        hit=$(find "$dir" -maxdepth 1 -iname "$1" -print -quit 2>/dev/null || true)
        [ -n "$hit" ] && { printf '%s' "$hit"; return 0; }
    done
    return 1
}
imports() { $triple-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }

plugins=(platforms/qwindows.dll styles/qwindowsvistastyle.dll)

rm -rf "$out" "$out.zip"
mkdir -p "$out"
cp "$exe" "$out/"
queue=("$exe")
for plugin in "${plugins[@]}"; do
    src=$(find "$deps/plugins" -path "*/$plugin" -print -quit)
    [ -n "$src" ] || { echo "package-windows: Qt plugin $plugin not found under $deps/plugins" >&2; exit 1; }
    mkdir -p "$out/$(dirname "$plugin")"
    cp "$src" "$out/$plugin"
    queue+=("$src")
done

declare -A shipped=()
while ((${#queue[@]})); do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r dll; do
        key=${dll,,}
        [ -n "${shipped[$key]:-}" ] && continue
        shipped[$key]=system
        if path=$(find_dll "$dll"); then
            shipped[$key]=$path
            cp "$path" "$out/"
            queue+=("$path")
        fi
    done < <(imports "$file")
done

$triple-strip --strip-unneeded "$out"/*.exe "$out"/*.dll "$out"/*/*.dll
(cd "$(dirname "$out")" && zip -qr "$(basename "$out").zip" "$(basename "$out")")
echo "package-windows: $out ($(du -sh "$out" | cut -f1)) and $out.zip ($(du -h "$out.zip" | cut -f1))"
(cd "$out" && find . -type f | sort)
