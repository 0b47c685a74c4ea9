#!/usr/bin/env bash
# Makes the folder an operator ships to Windows players, and a zip of it: patcher.exe with exactly the
# DLLs it loads (Qt, libcurl, libzip, zlib and the MinGW runtime, found by walking the import tables) and
# the Qt plugins it needs (the windows platform and its native style), nothing else. With --sign, the
# executables in it are signed (Authenticode, osslsigncode) before the zip is made.
# Usage: scripts/package-windows.sh [build-dir] [output-folder] [--sign CERT [signing options]]
#   (defaults build/windows and <build-dir>/package/patcher-windows; the zip lies next to the folder)
# Signing:
#   --sign FILE               a PKCS#12 file (.p12/.pfx) holding the code-signing key and certificate chain;
#                             with --pkcs11-module, the certificate (chain) file, PEM or DER, of the token's key
#   --sign-password-file F    the PKCS#12 password (or the token's PIN) is the first line of F; without it,
#                             the environment variable PATCHER_SIGN_PASSWORD (empty or unset: no password)
#   --pkcs11-module LIB       the key lies in a PKCS#11 token (smart card, HSM) reached through the module LIB
#   --pkcs11-key URI          the token's key, as a pkcs11: URI (RFC 7512); needed with --pkcs11-module
#   --timestamp URL           an RFC 3161 time-stamping service, so the signature outlives the certificate
# The password never appears on a command line or in the output: it reaches osslsigncode through a file
# descriptor.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
deps=${PATCHER_WINDOWS_DEPS:-$HOME/.cache/patcher-windows}
triple=x86_64-w64-mingw32

usage() { echo "usage: package-windows.sh [build-dir] [output-folder] [--sign CERT [--sign-password-file FILE] [--pkcs11-module LIB --pkcs11-key URI] [--timestamp URL]]" >&2; exit 2; }
positional=()
sign_cert="" password_file="" pkcs11_module="" pkcs11_key="" timestamp_url=""
while (($#)); do
    case $1 in
        --sign | --sign-password-file | --pkcs11-module | --pkcs11-key | --timestamp)
            if (($# < 2)) || [ -z "$2" ]; then echo "package-windows: $1 needs a value" >&2; usage; fi
            case $1 in
                --sign) sign_cert=$2 ;;
                --sign-password-file) password_file=$2 ;;
                --pkcs11-module) pkcs11_module=$2 ;;
                --pkcs11-key) pkcs11_key=$2 ;;
                --timestamp) timestamp_url=$2 ;;
            esac
            shift 2 ;;
        --*) echo "package-windows: unknown option $1" >&2; usage ;;
        *) positional+=("$1"); shift ;;
    esac
done
((${#positional[@]} <= 2)) || usage
build=${positional[0]:-$repo/build/windows}
out=${positional[1]:-$build/package/patcher-windows}

if [ -z "$sign_cert" ] && [ -n "$password_file$pkcs11_module$pkcs11_key$timestamp_url" ]; then
    echo "package-windows: the signing options need --sign CERT" >&2; exit 2
fi
if [ -n "$sign_cert" ]; then
    [ -f "$sign_cert" ] || { echo "package-windows: no certificate file $sign_cert" >&2; exit 2; }
    [ -z "$password_file" ] || [ -f "$password_file" ] || { echo "package-windows: no password file $password_file" >&2; exit 2; }
    if [ -n "$pkcs11_module" ] && [ -z "$pkcs11_key" ] || [ -z "$pkcs11_module" ] && [ -n "$pkcs11_key" ]; then
        echo "package-windows: --pkcs11-module and --pkcs11-key go together" >&2; exit 2
    fi
    command -v osslsigncode >/dev/null || { echo "package-windows: osslsigncode is missing (scripts/install-deps.sh --windows)" >&2; exit 1; }
fi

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

# Signs one executable in place. The signature covers the file as it is: nothing may change it afterwards.
sign_exe() {
    local exe=$1 signed="$1.signed" args=(sign -h sha256 -n "$description")
    if [ -n "$pkcs11_module" ]; then
        args+=(-pkcs11module "$pkcs11_module" -certs "$sign_cert" -key "$pkcs11_key")
    else
        args+=(-pkcs12 "$sign_cert")
    fi
    [ -z "$timestamp_url" ] || args+=(-ts "$timestamp_url")
    rm -f "$signed"
    if [ -n "$password_file" ]; then
        osslsigncode "${args[@]}" -readpass "$password_file" -in "$exe" -out "$signed"
    else
        # printf is a shell builtin: the password is in no process's arguments.
        osslsigncode "${args[@]}" -readpass <(printf '%s' "${PATCHER_SIGN_PASSWORD:-}") -in "$exe" -out "$signed"
    fi >"$out.sign.log" 2>&1 || { cat "$out.sign.log" >&2; return 1; }
    mv "$signed" "$exe"
}
if [ -n "$sign_cert" ]; then
    description=$(sed -n 's/^PATCHER_PRODUCT_NAME:[A-Z]*=//p' "$build/CMakeCache.txt")
    for exe in "$out"/*.exe; do
        if ! sign_exe "$exe"; then
            # No folder that looks shipped but is not signed.
            rm -rf "$out" "$out.sign.log"
            echo "package-windows: signing $(basename "$exe") failed; nothing packaged" >&2
            exit 1
        fi
        echo "package-windows: signed $(basename "$exe")"
    done
    rm -f "$out.sign.log"
fi

(cd "$(dirname "$out")" && zip -qr "$(basename "$out").zip" "$(basename "$out")")
echo "package-windows: $out ($(du -sh "$out" | cut -f1)) and $out.zip ($(du -h "$out.zip" | cut -f1))"
(cd "$out" && find . -type f | sort)
