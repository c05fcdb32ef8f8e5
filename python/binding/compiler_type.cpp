// The Compiler type: registration, compile, the errors, and the program handed on as an
// Interpreter or as IR text.
#include <cstdio>

#include "interpreter/internals.h"
#include "common/errors.h"
#include "compiler/internals.h"
#include "docstrings.h"
#include "interpreter_type.h"
#include "vesk/compiler.h"
#include "common/op.h"

namespace raviru {

namespace {

struct CompilerData {
    vesk::VeskCompiler compiler;
    std::optional<std::vector<vesk::Op>> program;  // of the most recent successful compile
    vesk::LineTable lines;                         // where that program's instructions came from
    std::vector<Error> errors;                     // of the most recent compile
    UseState use;
};

PyObject* compiler_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guarded([&]() -> PyObject* {
        if (!PyArg_ParseTupleAndKeywords(args, kwds, ":Compiler", VESK_KW(nullptr))) return nullptr;
        auto state = std::make_unique<CompilerData>();
        state->compiler.set_interrupt_check(check_signals_in_compile, nullptr);
        PyRef obj = PyRef::consuming(type->tp_alloc(type, 0));
        if (!obj) return nullptr;
        reinterpret_cast<Box<CompilerData>*>(obj.borrow())->state = state.release();
        return obj.release();
    });
}

// As for the interpreter: a compiler's registrations can lead back to it, and so can the
// exception a host's check_syntax raised, kept with the errors (through its traceback's frames).
int compiler_traverse(PyObject* self, visitproc visit, void* arg) {
    CompilerData* st = state_if_any<CompilerData>(self);
    if (!st) return 0;
    GcVisitor visitor(visit, arg);
    if (int r = vesk::VeskCompilerInternals::visit_host_objects(st->compiler, visitor)) return r;
    return visit_error_causes(st->errors, visit, arg);
}

int compiler_clear(PyObject* self) {
    CompilerData* st = state_if_any<CompilerData>(self);
    if (!st) return 0;
    st->errors.clear();  // read only under the GIL, which a compile in progress keeps away from them
    if (st->use.exclusive || st->use.shared) return 0;
    vesk::VeskCompiler old = std::exchange(st->compiler, vesk::VeskCompiler{});
    st->compiler.set_interrupt_check(check_signals_in_compile, nullptr);
    return 0;
}

template <class F>
PyObject* with_compiler(PyObject* self, bool exclusive, F&& body) {
    return guarded([&]() -> PyObject* {
        auto& st = state_of<CompilerData>(self);
        auto use = exclusive ? Use::exclusive(st.use) : Use::shared(st.use);
        if (!use) return nullptr;
        return body(st);
    });
}

PyObject* compiler_register_callable(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_compiler(self, true, [&](CompilerData& st) { return register_callable_on(st.compiler, args, kwds); });
}

PyObject* compiler_register_property(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_compiler(self, true, [&](CompilerData& st) { return register_property_on(st.compiler, args, kwds); });
}

PyObject* compiler_compile(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_compiler(self, true, [&](CompilerData& st) -> PyObject* {
        PyObject* source = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "U:compile", VESK_KW("source"), &source)) return nullptr;
        // The argument holds the text for the whole call, the GIL released or not: the str is
        // immutable and its UTF-8 lives with it.
        auto text = text_view_of(source, true);
        if (!text) return nullptr;
        st.errors.clear();
        st.program.reset();
        st.lines = {};
        // The GIL is free for the whole compilation; each host call made meanwhile, and the
        // check for signals every few thousand tokens, takes it back for itself.
        vesk::CompileResult result;
        {
            GilRelease released;
            result = vesk::compile_nonconsuming(st.compiler, *text);
        }
        drain_release_queue();
        release_spare_args();
        // An interrupt (Ctrl-C, or whatever a signal handler or a host's check_syntax raised
        // that is not an Exception) leaves compile as itself, and the compilation it cut short
        // leaves no errors behind.
        if (interrupt) {
            PyErr_SetRaisedException(interrupt.release());
            return nullptr;
        }
        if (!result && vesk::reports_out_of_memory(result.error())) return PyErr_NoMemory();
        const bool ok = result.has_value();
        if (ok) {
            st.program = std::move(*result);
            st.lines = vesk::take_lines(st.compiler);
        } else {
            st.errors = std::move(result.error());
        }
        return PyBool_FromLong(ok);
    });
}

PyObject* compiler_print_errors(PyObject* self, PyObject*) {
    return with_compiler(self, false, [](CompilerData& st) -> PyObject* {
        // Straight to the process's standard output, not through sys.stdout.
        for (const Error& e : st.errors) {
            const std::string line = e.to_string() + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        std::fflush(stdout);
        Py_RETURN_NONE;
    });
}

// The errors of the most recent compile as VeskError objects, in the order print_errors prints.
PyObject* compiler_errors(PyObject* self, void*) {
    return with_compiler(self, false, [](CompilerData& st) -> PyObject* {
        PyRef tuple = PyRef::consuming(PyTuple_New(static_cast<Py_ssize_t>(st.errors.size())));
        if (!tuple) return nullptr;
        for (std::size_t i = 0; i < st.errors.size(); ++i) {
            PyObject* e = new_vesk_error(st.errors[i]);
            if (!e) return nullptr;
            PyTuple_SET_ITEM(tuple.borrow(), static_cast<Py_ssize_t>(i), e);
        }
        return tuple.release();
    });
}

PyObject* compiler_has_program(PyObject* self, PyObject*) {
    return with_compiler(self, false, [](CompilerData& st) { return PyBool_FromLong(st.program.has_value()); });
}

PyObject* compiler_into_interpreter(PyObject* self, PyObject*) {
    return with_compiler(self, true, [](CompilerData& st) -> PyObject* {
        if (!st.program) return raise_core_error(vesk::errors::no_program());
        // Everything that can run out of memory comes before the program leaves the compiler, or
        // gives it back: a compiler whose conversion failed still has its program to convert.
        auto empty = vesk::InterpreterInternals::from_program(vesk::Program{});
        if (!empty) return raise_core_error(empty.error());
        PyRef obj = PyRef::consuming(wrap_interpreter(&InterpreterType, std::move(*empty)));
        if (!obj) return nullptr;
        vesk::Program program = vesk::package_program(st.compiler, std::exchange(*st.program, {}), std::exchange(st.lines, {}));
        if (auto taken = vesk::InterpreterInternals::adopt(state_of<InterpreterData>(obj.borrow()).core, program); !taken) {
            *st.program = std::move(program.code);
            st.lines = std::move(program.lines);
            vesk::unpackage(st.compiler, program);
            return raise_core_error(taken.error());
        }
        return obj.release();
    });
}

// IR export must never change a program: an instruction whose text would read back differently
// (a string constant holding a line break, a quote that lets a blank fall outside the quotes)
// is refused, and the program stays where it is.
std::optional<std::size_t> first_unprintable(const std::vector<vesk::Op>& program) {
    for (std::size_t a = 0; a < program.size(); ++a) {
        const std::string text = program[a].to_string();
        if (text.find_first_of("\r\n") != std::string::npos) return a;
        auto back = vesk::parse_op(text);
        if (!back || !(*back == program[a])) return a;
    }
    return std::nullopt;
}

PyObject* compiler_into_raw(PyObject* self, PyObject*) {
    return with_compiler(self, true, [](CompilerData& st) -> PyObject* {
        if (!st.program) return raise_core_error(vesk::errors::no_program());
        if (auto bad = first_unprintable(*st.program)) {
            Error e = vesk::errors::ir_write(*bad);
            vesk::errors::locate(e, *bad, st.lines.at(*bad), {});
            return raise_core_error(e);
        }
        const std::string text = vesk::print_program(*st.program);
        PyObject* result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (result) {
            st.program.reset();
            st.lines = {};
        }
        return result;
    });
}

// ---- the type ----------------------------------------------------------------------------

PyMethodDef compiler_methods[] = {
    VESK_METHOD("check_if_callable", check_if_callable, kStatic, kCheckIfCallableDoc),
    VESK_METHOD("register_callable", compiler_register_callable, kArgs, kRegisterCallableDoc),
    VESK_METHOD("check_if_prop", check_if_prop, kStatic, kCheckIfPropDoc),
    VESK_METHOD("register_property", compiler_register_property, kArgs, kRegisterPropertyDoc),
    VESK_METHOD("compile", compiler_compile, kArgs, kCompileDoc),
    VESK_METHOD("print_errors", compiler_print_errors, METH_NOARGS, kPrintErrorsDoc),
    VESK_METHOD("has_program", compiler_has_program, METH_NOARGS, kHasProgramDoc),
    VESK_METHOD("into_interpreter", compiler_into_interpreter, METH_NOARGS, kIntoInterpreterDoc),
    VESK_METHOD("into_raw", compiler_into_raw, METH_NOARGS, kIntoRawDoc),
    VESK_METHOD("read_source", compiler_read_source, kStatic, kReadSourceDoc),
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // no setter, no closure
PyGetSetDef compiler_getset[] = {
    {"errors", compiler_errors, nullptr, kErrorsDoc, nullptr},
    {nullptr},
};
#pragma GCC diagnostic pop

PyTypeObject make_compiler_type() {
    PyTypeObject t = make_box_type("Compiler", sizeof(Box<CompilerData>), box_dealloc<CompilerData>, kCompilerDoc,
                                   compiler_methods, compiler_new, compiler_traverse, compiler_clear);
    t.tp_getset = compiler_getset;
    return t;
}

}  // namespace

PyTypeObject CompilerType = make_compiler_type();

}  // namespace raviru