// The library's version, and the language standard its headers need. Every public header
// includes this one first, so that a host compiling with an older standard is told so at once
// instead of meeting an error deep inside a header that uses std::expected.
#pragma once

#if defined(_MSVC_LANG)
#define VESK_CPLUSPLUS _MSVC_LANG
#else
#define VESK_CPLUSPLUS __cplusplus
#endif
// C++23 compilers that predate the final value of the macro report 202100 or more.
#if VESK_CPLUSPLUS < 202100L
#error "Vesk's headers need C++23: compile with -std=c++23 (or set CMAKE_CXX_STANDARD 23, which linking vesk::vesk requests)"
#endif
#undef VESK_CPLUSPLUS

// CMake reads the version from these three lines, so they are the one place it is written.
#define VESK_VERSION_MAJOR 0
#define VESK_VERSION_MINOR 1
#define VESK_VERSION_PATCH 0

#include <string_view>

namespace vesk {

// The version of the library the host linked, as "major.minor.patch"; compare it with the
// VESK_VERSION_* macros of the headers it was compiled against.
std::string_view version() noexcept;

}  // namespace vesk
