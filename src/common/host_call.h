// Calls into the host's objects. A host method returns its errors and must not throw; one that
// throws anyway must neither crash the core nor be reported as memory that ran out, and the
// error says which method of which object threw, as the Python module names the origin of a
// host's exception. Internal to the core.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

#include "vesk/error.h"

namespace vesk {

// Called inside a handler: the exception being handled, which the host method `method` of the
// `kind` (action or property) named `name` threw, as a Foreign error naming both, as in
// "'check_syntax' of action 'fly' threw std::runtime_error: no wings". An exception that is not
// a std::exception is named by its type alone. A hook of the host's has no kind or name, and
// `method` then names it ("the trace hook threw ..."). Should describing it run out of memory,
// the error is OutOfMemory.
Error host_exception(std::string_view method, std::string_view kind, std::string_view name);

// Inside a handler: whether what is being handled is no C++ exception at all. Above all the
// forced unwind of a thread being ended (pthread_exit, as Python ends its daemon threads at
// exit), which must be rethrown to reach the thread's start. (The runtime hands out no
// exception_ptr for such an unwind; catching abi::__forced_unwind& instead would bind a
// reference to no object.)
inline bool handling_foreign_unwind() noexcept { return !std::current_exception(); }

// Runs `f`, one call of a host method whose result is a Result or a Status, turning whatever it
// throws into host_exception's error. Two things go on as they are: a failed allocation, which
// the caller's guard reports as memory that ran out like any other, and a forced unwind (see
// handling_foreign_unwind). Costs nothing while `f` does not throw.
template <class F>
auto call_host(std::string_view method, std::string_view kind, std::string_view name, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::length_error&) {
        throw;
    } catch (...) {
        if (handling_foreign_unwind()) throw;
        return fail(host_exception(method, kind, name));
    }
}

// The same for a host call inside a pass, where an exception must not leave an instruction half
// made: everything it throws becomes an error, a failed allocation the OutOfMemory error, and the
// interpreter goes on as for any error the host returned. Only a forced unwind goes on.
template <class F>
auto guard_host(std::string_view method, std::string_view kind, std::string_view name, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    } catch (const std::length_error&) {
        return fail(Error::out_of_memory());
    } catch (...) {
        if (handling_foreign_unwind()) throw;
        return fail(host_exception(method, kind, name));
    }
}

}  // namespace vesk
