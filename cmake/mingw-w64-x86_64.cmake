# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which std::thread needs).
# The Windows libraries come from scripts/windows-deps.sh: PATCHER_WINDOWS_DEPS names their folder
# (default ~/.cache/patcher-windows), as a CMake variable or in the environment.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_patcher_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_patcher_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_patcher_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_patcher_triple}-windres)

if(NOT PATCHER_WINDOWS_DEPS)
    if(DEFINED ENV{PATCHER_WINDOWS_DEPS} AND NOT "$ENV{PATCHER_WINDOWS_DEPS}" STREQUAL "")
        set(PATCHER_WINDOWS_DEPS "$ENV{PATCHER_WINDOWS_DEPS}")
    else()
        set(PATCHER_WINDOWS_DEPS "$ENV{HOME}/.cache/patcher-windows")
    endif()
endif()
# Try-compile projects get a fresh scope: hand the folder on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PATCHER_WINDOWS_DEPS)

# Libraries and headers only from the MinGW sysroot and the dependency folder, never from the build machine;
# programs (moc, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_patcher_triple} "${PATCHER_WINDOWS_DEPS}")
set(CMAKE_PREFIX_PATH "${PATCHER_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the .pc files of the dependency folder only.
set(ENV{PKG_CONFIG_LIBDIR} "${PATCHER_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
