// The embedding API of the Vesk core, in one include. A host registers its actions and
// properties (host.h) on a compiler (compiler.h), compiles a script into a program (program.h)
// and runs it pass by pass in an interpreter (interpreter.h); or reads IR text (op.h) straight
// into an interpreter. Every fallible operation returns its value or an Error (error.h); values
// cross as Value (value.h).
#pragma once

#include "vesk/version.h"  // first: it refuses a standard older than C++23

#include "vesk/compiler.h"
#include "vesk/error.h"
#include "vesk/host.h"
#include "vesk/interpreter.h"
#include "vesk/op.h"
#include "vesk/program.h"
#include "vesk/value.h"
