#include "common/host_guard.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>

namespace vesk {

namespace {

// The C++ name of the exception's type ("std::runtime_error"), or its mangled name when it
// cannot be demangled.
std::string current_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "an exception";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(type->name());
}

}  // namespace

Error host_exception(std::string_view method, std::string_view what, std::string_view name) {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        return Error::out_of_memory();
    } catch (...) {
    }
    // Out of the handlers above: a describing allocation that fails here is reported as memory.
    try {
        std::string text = what.empty() ? std::string(method)
                                        : "'" + std::string(method) + "' of " + std::string(what) + " '" +
                                              std::string(name) + "'";
        text += " threw " + current_type_name();
        try {
            throw;
        } catch (const std::exception& e) {
            text += ": ";
            text += e.what();
        } catch (...) {
        }
        return Error::foreign(std::move(text));
    } catch (const std::bad_alloc&) {
        return Error::out_of_memory();
    }
}

}  // namespace vesk
