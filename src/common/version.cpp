#include "vesk/version.h"

namespace vesk {

#define VESK_STR2(x) #x
#define VESK_STR(x) VESK_STR2(x)

std::string_view version() noexcept {
    // The library's own numbers, compiled in: a host comparing them with the macros it saw
    // learns whether its headers and the library it linked agree.
    return VESK_STR(VESK_VERSION_MAJOR) "." VESK_STR(VESK_VERSION_MINOR) "." VESK_STR(VESK_VERSION_PATCH);
}

}  // namespace vesk
