// The facade's insides, for the core's tests and the Python module: the code generator (null
// until the first operation that needs one) and the registered host objects, which the
// module's garbage collector support walks.
#pragma once

#include "common/host_objects.h"
#include "compiler/codegen.h"
#include "vesk/compiler.h"

namespace vesk {

struct VeskCompilerInternals {
    static const Compiler* compiler(const VeskCompiler& vc) noexcept { return vc.compiler_.get(); }
    // The registered generators and properties; a non-zero result of `visit` stops the walk.
    static int visit_host_objects(const VeskCompiler& vc, HostObjectVisitor& visit);
};

}  // namespace vesk
