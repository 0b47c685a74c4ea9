#!/usr/bin/env bash
# Checks what Windows sees of the packaged launcher, after scripts/package-windows.sh:
#   - patcher.exe in the package and patchlist.exe read back through wrestool: version information
#     equal to the project's version and the build's publisher and product settings, the manifest
#     (asInvoker, supported systems, DPI awareness, long paths) and the build's icon;
#   - package-windows.sh --sign with a certificate authority made here: a package signed with the
#     password from the environment, from a file, with a time stamp from a loopback time-stamping
#     service, and with the key in a PKCS#11 token (SoftHSM) verifies against that authority (osslsigncode verify); the unsigned package and one signed
#     by another authority do not; a wrong password packages nothing; the password is never printed.
# Usage: scripts/windows-package-check.sh [build-dir]   (default build/windows)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/windows}" && pwd)"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
publisher=$(cache PATCHER_PUBLISHER)
product=$(cache PATCHER_PRODUCT_NAME)
icon=$(cache PATCHER_ICON)
package="$build/package/patcher-windows"

failures=()
fail() { echo "FAIL: $*"; failures+=("$1"); }
pass() { echo "PASS: $*"; }

resources() {
    local exe=$1 description=$2
    if python3 "$root/tests/windows/check_program_resources.py" "$exe" --version "$version" --publisher "$publisher" \
        --product "$product" --description "$description" --original-filename "$(basename "$exe")" --icon "$icon"; then
        pass "resources of $exe"
    else
        fail "resources of $exe"
    fi
}
resources "$package/patcher.exe" "$product"
resources "$build/patchlist.exe" "$product: patch list tool"

# The test's authority, a code-signing certificate from it in a PKCS#12 file, a time-stamping certificate,
# and a second authority with a signer of its own that players' systems would not trust.
work="$build/signing-check"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
password="pw-$RANDOM$RANDOM-secret"
printf '%s\n' "$password" >password.txt
make_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
issue() {  # issue NAME CA SUBJECT EXTENDED-KEY-USAGE
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$3" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,%s\n' "$4" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -extfile "$1.ext" \
        -out "$1.pem" 2>/dev/null
}
make_ca ca "Patcher Test Authority"
issue signer ca "Patcher Test Publisher" codeSigning
issue tsa ca "Patcher Test Time Stamps" timeStamping
make_ca other "Some Other Authority"
issue stranger other "Patcher Test Publisher" codeSigning
openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 -passout file:password.txt
openssl pkcs12 -export -inkey stranger.key -in stranger.pem -certfile other.pem -out stranger.p12 \
    -passout file:password.txt

verify() { osslsigncode verify -CAfile "$work/ca.pem" -TSA-CAfile "$work/ca.pem" -in "$1" >"$2" 2>&1; }
# package NAME [package-windows options]: the package into $work/NAME; its output in NAME.out.
package() {
    local name=$1
    shift
    bash "$root/scripts/package-windows.sh" "$build" "$work/$name/patcher-windows" "$@" >"$name.out" 2>&1
}
printed_password() {
    if grep -qF -- "$password" "$1.out"; then fail "$1: the output shows the password"; fi
}
signed_row() {  # signed_row NAME: packaged, signed, verified, the zip holding the signed file
    local name=$1 exe="$work/$1/patcher-windows/patcher.exe"
    printed_password "$name"
    if ! verify "$exe" "$name.verify"; then
        fail "$name: osslsigncode verify refused the signed patcher.exe"; sed 's/^/    /' "$name.verify"; return
    fi
    if ! unzip -p "$work/$name/patcher-windows.zip" patcher-windows/patcher.exe | cmp -s - "$exe"; then
        fail "$name: the zip's patcher.exe is not the signed one"; return
    fi
    resources "$exe" "$product"
    pass "$name: signed, verified against the test authority"
}

if PATCHER_SIGN_PASSWORD=$password package password-env --sign signer.p12; then
    signed_row password-env
else
    fail "password-env: packaging failed"; sed 's/^/    /' password-env.out
fi
if (unset PATCHER_SIGN_PASSWORD; package password-file --sign signer.p12 --sign-password-file password.txt); then
    signed_row password-file
else
    fail "password-file: packaging failed"; sed 's/^/    /' password-file.out
fi

# A time stamp from a service on loopback; the signature then carries the service's countersignature.
python3 "$root/tests/windows/tsa_server.py" --key tsa.key --cert tsa.pem --chain ca.pem --port-file tsa.port \
    >tsa.log 2>&1 &
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s tsa.port ] && break; sleep 0.1; done
if [ ! -s tsa.port ]; then
    fail "timestamp: the time-stamping service did not start"; sed 's/^/    /' tsa.log
elif PATCHER_SIGN_PASSWORD=$password package timestamp --sign signer.p12 --timestamp "http://127.0.0.1:$(cat tsa.port)/"; then
    signed_row timestamp
    if ! grep -q "Timestamp Server Signature verification: ok" timestamp.verify 2>/dev/null; then
        fail "timestamp: the signature carries no verified time stamp"; sed 's/^/    /' timestamp.verify
    fi
    grep -q "^POST " tsa.log || fail "timestamp: the service was never asked"
else
    fail "timestamp: packaging failed"; sed 's/^/    /' timestamp.out
fi
kill "$tsa_pid" 2>/dev/null || true

# The key in a PKCS#11 token (SoftHSM, a token of files in $work), the certificate chain beside it.
export SOFTHSM2_CONF="$work/softhsm2.conf"
mkdir -p tokens
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" >"$SOFTHSM2_CONF"
pin=$RANDOM$RANDOM
cat signer.pem ca.pem >signer-chain.pem
openssl pkcs8 -topk8 -nocrypt -in signer.key -out signer.pk8
if ! softhsm2-util --init-token --free --label patcher-test --pin "$pin" --so-pin "$pin$pin" >softhsm.log 2>&1 ||
   ! softhsm2-util --import signer.pk8 --token patcher-test --label signer --id 01 --pin "$pin" >>softhsm.log 2>&1; then
    fail "pkcs11: the test token could not be made"; sed 's/^/    /' softhsm.log
elif PATCHER_SIGN_PASSWORD=$pin package pkcs11 --sign signer-chain.pem --pkcs11-module /usr/lib/softhsm/libsofthsm2.so \
        --pkcs11-key 'pkcs11:token=patcher-test;object=signer'; then
    password=$pin signed_row pkcs11
else
    fail "pkcs11: packaging failed"; sed 's/^/    /' pkcs11.out
fi
rm -f signer.pk8

if PATCHER_SIGN_PASSWORD="not-$password" package wrong-password --sign signer.p12; then
    fail "wrong-password: packaged although the password is wrong"
elif [ -e wrong-password/patcher-windows ] || [ -e wrong-password/patcher-windows.zip ]; then
    fail "wrong-password: a package was left behind"
else
    printed_password wrong-password
    pass "wrong-password: refused, nothing packaged"
fi

if verify "$package/patcher.exe" unsigned.verify; then
    fail "unsigned: osslsigncode verify accepted the unsigned patcher.exe"
else
    pass "unsigned: the unsigned package does not verify"
fi
if ! PATCHER_SIGN_PASSWORD=$password package stranger --sign stranger.p12; then
    fail "stranger: packaging failed"; sed 's/^/    /' stranger.out
elif verify "$work/stranger/patcher-windows/patcher.exe" stranger.verify; then
    fail "stranger: a signature from another authority verified against the test authority"
else
    pass "stranger: a signature from another authority does not verify"
fi

echo
if ((${#failures[@]})); then
    echo "windows-package-check: ${#failures[@]} failed: ${failures[*]}"
    exit 1
fi
echo "windows-package-check: all passed"
