// The boundary between the core and a host object's code. The host interfaces return errors and
// must not throw, but a C++ host may break that rule: its exception must neither end the host's
// process (the core's operations are noexcept to their callers) nor leave the interpreter half
// way through an instruction. At every call into host code, a throw becomes a Foreign error that
// names the object and its method, and the core goes on as for any error the host returned.
#pragma once

#include <string_view>
#include <utility>

#include "vesk/error.h"

namespace vesk {

// The error for the exception being handled, thrown by `method` of the host's `what` `name` (as
// in "'call' of action 'fly'"; a hook of the host's has no `what`, and `method` then names it, as
// in "the trace hook"). Call it only from inside a catch handler. A failed allocation is
// OutOfMemory, like the core's own. A thread's forced unwind (pthread_exit, cancellation) is not
// an exception of the host's: it is thrown on, so that the thread ends as it was asked to.
[[gnu::cold]] Error host_exception(std::string_view method, std::string_view what, std::string_view name);

// Calls a host method that returns a Result or Status, turning an exception it throws into an
// error. Costs nothing on the way through: the handler lies outside the path of a normal return.
template <class F>
inline auto host_call(std::string_view method, std::string_view what, std::string_view name, F&& f)
    -> decltype(std::forward<F>(f)()) {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        return fail(host_exception(method, what, name));
    }
}

}  // namespace vesk
