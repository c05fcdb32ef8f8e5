// An interpreter over IR text, for tests: a text that does not read is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "interpreter/internals.h"
#include "vesk/interpreter.h"

namespace vesk::testing {

inline Interpreter load(std::string_view ir) {
    auto interp = Interpreter::from_ir(ir);
    if (!interp) {
        ADD_FAILURE() << interp.error().to_string();
        return InterpreterInternals::from_code({});
    }
    return std::move(*interp);
}

}  // namespace vesk::testing
