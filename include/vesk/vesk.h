// Everything a host needs to embed Vesk: the compiler facade, the interpreter, the host
// interfaces (native actions and properties), values and errors.
#pragma once

#include "vesk/compiler.h"
#include "vesk/error.h"
#include "vesk/host.h"
#include "vesk/interpreter.h"
#include "vesk/program.h"
#include "vesk/value.h"
