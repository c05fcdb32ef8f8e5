// The embedding API of the Vesk core, in one include. A host registers its actions and
// properties (host.h) on a compiler (compiler.h), which turns a script into an interpreter that
// runs it pass by pass (interpreter.h); Interpreter::from_ir reads IR text instead. Every
// fallible operation returns its value or an Error (error.h); values cross as Value (value.h).
#pragma once

#include "vesk/version.h"  // first: it refuses a standard older than C++23

#include "vesk/compiler.h"
#include "vesk/error.h"
#include "vesk/host.h"
#include "vesk/interpreter.h"
#include "vesk/value.h"
