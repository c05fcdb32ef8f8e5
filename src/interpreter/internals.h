// The interpreter's machine, for the core's own tests, benchmarks and fuzz targets and for the
// Python module: they drive single instructions (step_with), the end sequence alone (run_end)
// and look at the strands themselves, which a host has no use for and should not depend on.
#pragma once

#include "interpreter/machine.h"
#include "vesk/interpreter.h"

namespace vesk {

struct InterpreterInternals {
    static Machine& of(Interpreter& interp) noexcept { return *interp.machine_; }
    static const Machine& of(const Interpreter& interp) noexcept { return *interp.machine_; }
};

inline Machine& internals(Interpreter& interp) noexcept { return InterpreterInternals::of(interp); }
inline const Machine& internals(const Interpreter& interp) noexcept { return InterpreterInternals::of(interp); }

}  // namespace vesk
