// What the host is, for code that chooses by it.
//
// Code that only one host can compile (its system headers, calls and types)
// sits behind `#ifdef _WIN32`: every Windows compiler, MinGW's included,
// defines it before any header is read, so it holds in files without Qt too,
// where Q_OS_WIN would silently be undefined. A choice that compiles on every
// host reads hostIsWindows instead (`if constexpr`, a conditional), so both of
// its branches are compiled and type-checked on every host.
#pragma once

#ifdef _WIN32
inline constexpr bool hostIsWindows = true;
#else
inline constexpr bool hostIsWindows = false;
#endif
