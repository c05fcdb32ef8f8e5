// The packaged result of a compilation: the laid-out instruction list and the host registrations
// that move with it from the compiler into an interpreter.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk/host.h"
#include "vesk/op.h"

namespace vesk {

using CallableMap = std::unordered_map<std::string, std::unique_ptr<CallableGenerator>>;
using PropMap = std::unordered_map<std::string, std::unique_ptr<Prop>>;

// A compilation's laid-out instruction list, or every error it found.
using CompileResult = std::expected<std::vector<Op>, std::vector<Error>>;

struct Program {
    std::vector<Op> code;
    CallableMap callables;
    PropMap props;
};

}  // namespace vesk
