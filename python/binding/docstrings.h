// The docstrings of the module's classes and methods. Internal to the module.
#pragma once

namespace raviru {

// Builds a docstring by pasting the signature in front of the text through adjacent-literal
// concatenation, so both must be string literals. The line of two dashes and the blank line after
// the signature are the marker CPython uses to split a docstring into `__text_signature__` and the
// visible doc. A leading `$self` or `$type` names the bound first parameter, which inspect leaves
// out. Being a macro, it ignores the namespace and stays defined in every file that includes this
// header.
#define VESK_SIG(sig) sig "\n--\n\n"

// A constexpr pointer at namespace scope is const, so it has internal linkage: each file including
// this header gets its own copy and no definitions clash. The signature has no `$self`, so inspect
// shows a plain function of one argument rather than a method.
constexpr const char* kCheckIfCallableDoc = VESK_SIG("check_if_callable(value)")
    "Checks if a value is a subclass of `CallableGenerator`.\n\n"
    "This method exists mainly as a convenience for the implementation. It should\n"
    "be treated as deprecated, though it is unlikely to ever be removed.";
// Worded like the doc above. Only the class it checks for differs, so a change to one text likely
// belongs in the other too.
constexpr const char* kCheckIfPropDoc = VESK_SIG("check_if_prop(value)")
    "Checks if a value is a subclass of `Prop`.\n\n"
    "This method exists mainly as a convenience for the implementation. It should\n"
    "be treated as deprecated, though it is unlikely to ever be removed.";
// After `$self`, both the name and the generator are positional, so inspect shows a bound method
// of two arguments. The type check on the value is what the text promises raises.
constexpr const char* kRegisterCallableDoc = VESK_SIG("register_callable($self, name, value)")
    "Registers a `CallableGenerator` under the given name. Raises an exception if the value is\n"
    "not a `CallableGenerator`.\n\n"
    "A name is only valid in a program once it is registered. The generator is then invoked any time the name is\n"
    "referenced as a call.";
// The name is given bare: the text spells out U+0024 so the dollar sign cannot be mistaken.
// Registering "$speed" instead of "speed" goes against the rule stated here.
constexpr const char* kRegisterPropertyDoc = VESK_SIG("register_property($self, name, value)")
    "Registers a `Prop` under the given name. Raises an exception if the value is not a `Prop`.\n\n"
    "Note that the given name should not be preceded\n"
    "by a dollar sign ($ - U+0024), as that is handled internally by the compiler. The property's\n"
    "methods are used whenever the name is referenced.";

// Only the signature: after the marker the visible doc is empty, so help() shows nothing but
// `Interpreter(ir=None)`, with `ir` optional.
constexpr const char* kInterpreterDoc = VESK_SIG("Interpreter(ir=None)");
// `reset` keeps the registrations and skips `terminate`, which is why the text sends callers to
// `stop` first when active calls need ending.
constexpr const char* kResetDoc = VESK_SIG("reset($self)")
    "Resets the interpreter to its initial state. Registered callables and properties are kept.\n\n"
    "This does not call `terminate` on active `Callable`s; call `stop` first if that is needed.";
// Unlike `reset`, this runs cleanup: `terminate` on each active call, then the `__end` group when
// the program defines one.
constexpr const char* kStopDoc = VESK_SIG("stop($self)")
    "Stops execution, calling `terminate` on every active `Callable`, as well as the `__end` group, if it is defined.";
// The boolean tells the host whether to call again. `True` means the program yielded and a later
// `run` continues it; `False` means nothing is left to run.
constexpr const char* kRunDoc = VESK_SIG("run($self)")
    "Invokes the interpreter, which will continue until it yields. Returns `False` if the program\n"
    "is complete, otherwise returns `True`.";
// The state includes each native call's saved `Callable` data, so a host `Callable` that cannot
// restart cleanly should provide `save()`.
constexpr const char* kSaveDoc = VESK_SIG("save($self)")
    "Returns the whole state of the interpreter as bytes: the program, every strand of execution\n"
    "and every running native call (its action, the values it was started with, and what its\n"
    "`Callable`'s optional `save()` returns). Allowed between passes; raises `VeskError` during a\n"
    "pass and while `__end` runs. `Interpreter.restore` continues it, in this process or another.";
// `$type` marks a class-bound first argument, so inspect shows `restore(data, *,
// memory_limit=None)` on the class. The bare `*` makes `memory_limit` keyword-only. The order the
// text requires is restore, then register, then `run`.
constexpr const char* kRestoreDoc = VESK_SIG("restore($type, data, *, memory_limit=None)")
    "Returns an interpreter that continues a state saved by `save`. Register the host's callables\n"
    "and properties on it, then `run()`: the first pass verifies them, gives every native call that\n"
    "was running a callable (the generator's optional `resume(args, saved)`, else `generate(args)`\n"
    "again, which starts the action over), and goes on from the saved pass. Raises `VeskError` for\n"
    "damaged, truncated or newer data, or when the strands need more than `memory_limit` bytes\n"
    "(counted as `memory` counts them); that limit then bounds the run too, as `set_limits(memory=...)`.";
// Both limits are keyword-only, and each call replaces both. So `set_limits(steps=10)` after
// `set_limits(memory=4096)` leaves memory unbounded, because `memory` defaults to `None`.
constexpr const char* kSetLimitsDoc = VESK_SIG("set_limits($self, *, steps=None, memory=None)")
    "Bounds what a script may use. `steps` is the most instructions one `run` or `stop` may\n"
    "execute (over all strands and passes; each poll of an action counts as one), `memory` the\n"
    "most bytes the interpreter's own data may hold (see `memory`). `None` means no limit; each\n"
    "call replaces both. Reaching a limit raises `VeskError`; `stop` then starts afresh.";
// The signature takes nothing but `$self`, so calling it needs no other state, matching its use
// from another thread or a signal handler.
constexpr const char* kInterruptDoc = VESK_SIG("interrupt($self)")
    "Ends the running pass, or the next one, at its next check with a `VeskError`. Safe from any\n"
    "thread and from a signal handler.";
// There is no VESK_SIG here. An attribute's doc carries no call signature, as with the other
// signature-less docs below (Strand, errors, Arg).
constexpr const char* kMemoryDoc =
    "The bytes the interpreter's own data holds now (stacks, strings, strands, frames, running\n"
    "calls): what the `memory` limit bounds.";
// The records are read-only snapshots, so they do not follow later changes to the strands. The
// call is rejected only when made from a host callback other than the trace callback during a
// pass.
constexpr const char* kStrandsDoc = VESK_SIG("strands($self)")
    "A snapshot of every live strand, root first: a list of read-only `Strand` records. Between\n"
    "passes, or from the trace callback (the strands as they stand at the event); called from\n"
    "another host callback during a pass, it raises `VeskError`.";
// These are exactly the values a "line" trace event's detail can take. A program compiled without
// source text gives an empty result.
constexpr const char* kLinesDoc = VESK_SIG("lines($self)")
    "The source lines that have code, ascending: the lines a \"line\" trace event can report.\n"
    "Empty for a program without a source.";
// `/` makes `callback` positional-only and `*` makes `lines` keyword-only, so `set_trace(cb,
// lines=True)` is the only way to get line events. The detail's shape depends on the event: for
// "start" it is an (action, args) pair, for "fail" the error itself.
constexpr const char* kSetTraceDoc = VESK_SIG("set_trace($self, callback, /, *, lines=False)")
    "Calls `callback(event, strand, detail)` as the script runs: \"start\" ((action, args)),\n"
    "\"finish\", \"fail\" (the error), \"terminate\", \"branch\" ((mode, child ids)), \"join\",\n"
    "\"yield\", \"get\" ((property, value)), \"set\" ((property, value)), \"end\", and with\n"
    "`lines=True` \"line\" (the line) each time a strand reaches a new source line. `strand` is a\n"
    "`Strand` record. An exception from the callback ends the pass like a host error.\n"
    "`set_trace(None)` turns tracing off.";
// The single argument `on` is positional. Recording and tracing are separate switches, so either
// may be on without the other.
constexpr const char* kSetRecordingDoc = VESK_SIG("set_recording($self, on)")
    "Records the host interactions of every pass (actions started, finished, failed and\n"
    "terminated, property reads and writes, errors) into a buffer, in C++, for `vesk.tape`;\n"
    "`take_recording()` hands it over. Independent of `set_trace`. Off (the default) costs nothing.";
// Each call empties the buffer, so two calls in a row return the events only once; the second gets
// only what was recorded in between.
constexpr const char* kTakeRecordingDoc = VESK_SIG("take_recording($self)")
    "The bytes recorded since the last call (the events of docs/tape.md), and empties the buffer.";
// The signature spans two source lines, which works because VESK_SIG only concatenates literals.
// The error fields are keyword-only and default to empty strings.
constexpr const char* kTakePassDoc =
    VESK_SIG("take_pass($self, number, kind, outcome, *, error_kind='', error='', why='')")
    "What `take_recording()` would hand over, as the framed pass record a tape file holds\n"
    "(docs/tape.md): length, CRC-32 and body. Empties the buffer.";
constexpr const char* kTapeFeedDoc = VESK_SIG("tape_feed()")
    "A feed for replaying a tape without the host (`vesk.tape`): its `action()` and `prop()`\n"
    "stand-ins, registered under the program's names, answer each pass from the events `load()`\n"
    "gave it, in C++, and `divergence()` tells the first thing asked that the tape does not hold.";
// The result is a 2-tuple of sets, actions first and properties second, so a host can compare it
// with what it registered.
constexpr const char* kHostNamesDoc = VESK_SIG("host_names($self)")
    "The native actions and the properties the program names: (set of names, set of names).";
// A class doc with no signature, so inspect offers no constructor for `Strand`; records come only
// from `strands()` and the trace callback.
constexpr const char* kStrandDoc =
    "One live strand of a running script, as `Interpreter.strands()` and the trace callback see it.";

// The constructor takes no arguments. The text's rule that registration precedes use means
// `register_*` must be called before `compile`.
constexpr const char* kCompilerDoc = VESK_SIG("Compiler()")
    "A compiler for the Vesk language. It performs syntax checking and name resolution, and stores\n"
    "a text-based intermediate representation that the interpreter executes. It converts into an\n"
    "`Interpreter` with `into_interpreter`, or into raw IR with `into_raw`.\n\n"
    "Custom `Callable`s and `Prop`s must be registered with it through the `register_*` methods\n"
    "before a program can use them.";
// There is no `$self`, so inspect does not show it as a bound method. `trees` defaults to `True`,
// so trees are built unless the caller passes `False`.
constexpr const char* kReadSourceDoc = VESK_SIG("read_source(source, trees=True)")
    "Reads `source` with the compiler's own lexer and parser, for editors: every token with its\n"
    "place, every top-level declaration with its tree or its syntax error, and the errors.\n"
    "Registers nothing and compiles nothing. The shapes are documented in vesk.analysis.";
// Each call discards the previous program and errors, so `has_program` and `print_errors` reflect
// only the latest compile.
constexpr const char* kCompileDoc = VESK_SIG("compile($self, source)")
    "Compiles the source and stores the results. Returns `True` on success and `False` on any\n"
    "compilation error.\n\n"
    "If a `compile` is called more than once, previous results, both program and errors, are discarded.\n"
    "Errors can be shown with `print_errors`. At present, there is no way to inspect the errors programatically.";
constexpr const char* kPrintErrorsDoc = VESK_SIG("print_errors($self)")
    "Displays any errors that occured during the most recent compilation. Prints nothing if\n"
    "there are no errors.";
// A signature-less attribute doc. The tuple order matches `print_errors`, so index 0 is the first
// error printed.
constexpr const char* kErrorsDoc =
    "The errors of the most recent compilation, as a tuple of VeskError objects in the order\n"
    "print_errors prints them; empty after a successful one. Each error carries its kind and its\n"
    "place in the source (kind, line, column, end_line, end_column).";
// Its result always equals the return value of the most recent `compile`, including `False` when
// no compile has happened yet.
constexpr const char* kHasProgramDoc = VESK_SIG("has_program($self)")
    "Checks whether a program was given and compiled successfully. Returns\n"
    "the same result as `compile`.";
// Registrations move with the program, so compiling again on the same compiler requires
// registering every callable and property again.
constexpr const char* kIntoInterpreterDoc = VESK_SIG("into_interpreter($self)")
    "Effectively consumes the compiler, converting it into an `Interpreter`. Raises an exception if\n"
    "no valid program is stored.\n\n"
    "In principle this consumes the compiler and moves all of its assets, registered callables and\n"
    "properties included, to the interpreter. In practice it leaves the compiler functionally reset:\n"
    "callables and properties must be registered again to compile the same program again.";
// Only the program is taken. Registrations stay, so another `compile` can follow without
// registering again.
constexpr const char* kIntoRawDoc = VESK_SIG("into_raw($self)")
    "Converts the most recent program to the Vesk IR, a human-readable text\n"
    "format. Unlike `into_interpreter`, this does not consume the registered callables and\n"
    "properties, only the program. Raises an exception if the most recent compilation failed.";

// A signature-less class doc; inspect shows no constructor for `Arg`.
constexpr const char* kArgDoc =
    "A class representing the compile-time concept of an argument. Used exclusively in\n"
    "`CallableGenerator.check_syntax`.\n\n"
    "An argument is either a value or a word. A value stands for a Vesk runtime value, which does\n"
    "not exist yet at compile time; it is recognised with `Arg.is_value`. A word is anything that is\n"
    "not a value, variable name or reserved syntactical element; it is known at compile time, is\n"
    "matched with `Arg.matches_word`, or merely detected with `Arg.is_word`.";
// True for any runtime value, whose actual value is unknown at compile time.
constexpr const char* kIsValueDoc = VESK_SIG("is_value($self)")
    "Returns whether the Arg represents a value, which will eventually be *some* value.";
constexpr const char* kIsWordDoc = VESK_SIG("is_word($self)")
    "Returns whether the Arg represents a word. `Arg.matches_word` is more likely to be useful for checks.";
// Equality is over bytes, so a precomposed "é" and an "e" followed by a combining accent do not
// match, though they look the same.
constexpr const char* kMatchesWordDoc = VESK_SIG("matches_word($self, s)")
    "Returns whether the Arg is a word matching the given string exactly.\n\n"
    "Checking is done using a simple byte-wise equality, so diacritics and other non-unique\n"
    "Unicode may complicate things.";

constexpr const char* kCallableDoc = VESK_SIG("Callable(*args, **kwargs)")
    "A superclass required for defining a native callable. This is a virtual(-ish) class that does not have a valid implementation.\n\n"
    "Subclasses are not instantiated by the user directly, but by a `CallableGenerator`. A class may\n"
    "subclass both `Callable` and `CallableGenerator`. This is perfectly valid.";
// The return value decides yielding. `False` yields and the call is polled again on resume; `True`
// or `None` completes it, so a `call` with no return statement finishes in one poll.
constexpr const char* kCallDoc = VESK_SIG("call($self)")
    "Called by the runtime whenever a native call of this type is active. A\n"
    "return value of True indicates the call is complete, while False causes the Vesk interpreter to\n"
    "yield, calling this function again when execution resumes. A value of None is also valid\n"
    "and is treated the same as True (this simplifies writing simple `Callable`s).";
// The doc stresses that cleanup on a Vesk runtime error falls to the host, since `terminate` is
// not called then.
constexpr const char* kTerminateDoc = VESK_SIG("terminate($self)")
    "Called whenever a native call of this type is ended early: when a race group containing it\n"
    "ends, or when the interpreter itself is ended early.\n\n"
    "Note: This is **not** called on a runtime error in Vesk. If a runtime error occurs, cleanup must be\n"
    "performed outside the context of the interpreter.";

// A fresh `Callable` per reached call is needed because parallel groups may run the same
// instruction several times at once, and each instance must keep its own state.
constexpr const char* kGeneratorDoc = VESK_SIG("CallableGenerator(*args, **kwargs)")
    "A superclass required for defining a native callable, with no valid implementation of its own.\n\n"
    "It generates a new `Callable` each time the native call is reached (not for each poll of that\n"
    "call), because parallel groups can run several instances of one callable at once, even for the\n"
    "same instruction. A singleton-style `Callable` is possible, but discouraged for non-trivial calls.";
// Here `args` holds only values, while `check_syntax` also sees words. Code that inspects words
// must live in `check_syntax`, not here.
constexpr const char* kGenerateDoc = VESK_SIG("generate($self, args)")
    "Called by the runtime on reaching a native call of this type, to produce a new `Callable` from\n"
    "the Vesk arguments. It may pass them straight to a constructor, insert or filter arguments, or\n"
    "dispatch to different `Callable` classes.\n\n"
    "Note: unlike `check_syntax` these arguments will be actual values, and only values. Any\n"
    "syntactical words are filtered out by the Vesk compiler.";
// Any exception counts as a syntax error, so plain `assert` statements are enough to reject a call
// shape.
constexpr const char* kCheckSyntaxDoc = VESK_SIG("check_syntax($self, args)")
    "Called by the compiler to check the syntax of a call. The syntax is valid if no exception is\n"
    "raised, so Python's `assert` can check the type and count of the arguments; see `Arg`.\n\n"
    "Argument values are unknown at this point, but words are known, and can be checked or switched\n"
    "upon to provide a form of overloading.";

// Property access never yields, unlike a `Callable`. A slow `get` or `set` therefore holds up the
// pass.
constexpr const char* kPropDoc = VESK_SIG("Prop(*args, **kwargs)")
    "A superclass required for defining a property, with no valid implementation of its own.\n\n"
    "A property behaves like a variable whose reads and writes call `get` and `set`. Settability is\n"
    "optional and off by default (a sensor is a property that makes no sense to assign). A\n"
    "non-settable property needs no `set`, since the compiler checks for settability, and the interpreter validates IR before it's run.\n\n"
    "Unlike `Callable`s, a property being accessed does not cause the Vesk runtime to yield.";
// The return type is checked at run time: returning a list, for example, causes a runtime error.
constexpr const char* kGetDoc = VESK_SIG("get($self)")
    "Retrieves the value of the property. The only allowed types are `int`, `float`, `str`,\n"
    "`bool` and `None`. Anything else will cause a runtime error. Not meant to be called directly.";
// The doc states that a later `get` need not return what `set` received, so scripts cannot rely on
// reading back a write.
constexpr const char* kSetDoc = VESK_SIG("set($self, value)")
    "Sets the value of the property, for some definition of setting: a later `get` need not return\n"
    "it. Only needed when programs assign to the property; assignment to an unassignable property is\n"
    "reported at compile time and at run time. Not meant to be called directly.";
// When this returns false, the compiler rejects assignments, so `set` can be left unimplemented.
constexpr const char* kIsSettableDoc = VESK_SIG("is_settable($self)")
    "Returns whether the property is settable. If a property is not settable, the `set` method\n"
    "does not need to be implemented, as it can never be called.";

}  // namespace raviru
