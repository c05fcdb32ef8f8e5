// The interpreter's machine, for the core's own tests, benchmarks and fuzz targets and for the
// Python module: they build interpreters from instructions, drive single instructions
// (step_with), the end sequence alone (run_end) and look at the strands and the state machine
// themselves, which a host has no use for and should not depend on.
#pragma once

#include "interpreter/machine.h"
#include "vesk/interpreter.h"

namespace vesk {

struct InterpreterInternals {
    static Machine& of(Interpreter& interp) noexcept { return *interp.machine_; }
    static const Machine& of(const Interpreter& interp) noexcept { return *interp.machine_; }

    // An interpreter over `code` with empty registries, state Unstarted. Throws std::bad_alloc
    // when memory runs out; from_program reports that as an OutOfMemory error instead.
    static Interpreter from_code(std::vector<Op> code);
    // Takes a compiled program (its code, line table and registrations).
    static Result<Interpreter> from_program(Program program);
    // Takes `program` into `interp`, which must be as `from_program(Program{})` made it. When
    // memory runs out, the OutOfMemory error comes back and `program` is left as it was, so that
    // whoever owns it can try again.
    static Status adopt(Interpreter& interp, Program& program);
};

inline Machine& internals(Interpreter& interp) noexcept { return InterpreterInternals::of(interp); }
inline const Machine& internals(const Interpreter& interp) noexcept { return InterpreterInternals::of(interp); }

}  // namespace vesk
