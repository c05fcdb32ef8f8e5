// An interpreter over IR text, for tests: a text that does not read is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "vesk/interpreter.h"

namespace vesk::testing {

inline Interpreter load(std::string_view ir) {
    auto interp = Interpreter::from_ir(ir);
    if (!interp) {
        ADD_FAILURE() << interp.error().to_string();
        return Interpreter({});
    }
    return std::move(*interp);
}

}  // namespace vesk::testing
