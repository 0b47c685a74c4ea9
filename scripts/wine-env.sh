# Sourced by the Windows test scripts: a Wine prefix of its own in the build
# folder, made once, with a known volume serial on C:, and the environment that
# lets the Windows test executables find their DLLs and Qt plugins.
# Usage: source scripts/wine-env.sh BUILD-DIR DEPS-DIR
# Sets: wine, wineserver, WINEPREFIX, WINEPATH, QT_PLUGIN_PATH, EXPECTED_C_SERIAL (and LC_ALL
# where no UTF-8 locale is named).

wine_build=$(cd "$1" && pwd)
wine_deps=$2

wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

# Wine turns Windows file names into Unix ones in the locale's encoding: where
# the environment names no UTF-8 locale (a fresh container leaves LANG and
# LC_ALL unset), it cannot make the tests' non-ASCII folders. C.UTF-8 is on
# every Debian system.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
    *[Uu][Tt][Ff]-8* | *[Uu][Tt][Ff]8*) ;;
    *) export LC_ALL=C.UTF-8 ;;
esac

export WINEPREFIX="$wine_build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer dialogs
export QT_QPA_PLATFORM=offscreen
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine-env: making the Wine prefix $WINEPREFIX (once)"
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$wineserver" -w 2>/dev/null || true
fi
# Wine reads a drive's serial from this file at the drive's root. A value with
# a leading zero shows that it is written without one.
printf '0badf00d' >"$WINEPREFIX/drive_c/.windows-serial"
export EXPECTED_C_SERIAL=badf00d

# The DLLs of the dependency folder and the MinGW runtime.
mingw_runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
winpthread=$(dirname "$(x86_64-w64-mingw32-gcc-posix -print-file-name=libwinpthread-1.dll)")
WINEPATH="$(winepath -w "$wine_deps/bin");$(winepath -w "$mingw_runtime");$(winepath -w "$winpthread")"
export WINEPATH
QT_PLUGIN_PATH="$(winepath -w "$wine_deps/plugins")"
export QT_PLUGIN_PATH
