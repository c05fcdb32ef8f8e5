"""The `vesk` command and its building blocks.

Everything here is plain Python on top of the public classes of `raviru`:

- `vesk.hosts`: loading host modules and registering their actions and properties;
- `vesk.script`: reading and compiling scripts, collecting their errors;
- `vesk.errors`: the one text of an error that every tool shows, and how a `VeskError` pickles;
- `vesk.record`: recording what a run did through the trace hook, and the text log;
- `vesk.watch`: the live view of a running script's strands;
- `vesk.dry`: stand-ins that let a script run with no machine attached;
- `vesk.running`: the pass loop with its rate, Ctrl-C handling and outcome;
- `vesk.timeline`: the HTML or SVG timeline of a recorded run;
- `vesk.runfile`: the file of a saved run (`vesk run --save`, `--resume`);
- `vesk.files`: reading and writing the command's files, regular files only;
- `vesk.lexer`: the Pygments lexer for Vesk source;
- `vesk.config`: the host modules a project names in pyproject.toml or vesk.toml;
- `vesk.analysis`: where the names of a script are, as the compiler's own lexer and parser read
  it (`raviru.Compiler.read_source`), for editors and lints;
- `vesk.words`: the language's keywords and reserved characters, for every highlighter;
- `vesk.lints`: warnings about what compiles but is almost always a mistake;
- `vesk.lsp`: the language server (`vesk lsp`), on the standard library alone;
- `vesk.debugger`: the debugger's engine: breakpoints, stepping strands, stepping back through the
  run's tape;
- `vesk.dap`: `vesk debug`, the engine behind the Debug Adapter Protocol on stdio;
- `vesk.fleet`: many scripts over Ray actors, checkpointed and restored (needs `raviru[fleet]`);
- `vesk.cli`: the command line.

It also gives the exception the module raises a name to catch it by: `from vesk import VeskError`.
"""

from typing import TYPE_CHECKING

__version__ = "0.1.0"

if TYPE_CHECKING:
    from raviru import Strand as Strand
    from raviru import VeskError as VeskError
else:

    def _vesk_error_class() -> type:
        # The module raises VeskError without listing it among its attributes; this is the very
        # class it raises, taken from an error it raises on purpose, not a copy.
        import raviru

        try:
            raviru.Compiler().into_interpreter()
        except Exception as exc:  # noqa: BLE001 - the one way to reach the class
            return type(exc)
        raise ImportError("raviru raised no VeskError for a compiler without a program")

    VeskError = _vesk_error_class()
    del _vesk_error_class

    def _strand_class() -> type:
        # The record type of `Interpreter.strands()`, which the module keeps off its own
        # attributes too: taken from the one strand of an empty interpreter.
        import raviru

        return type(raviru.Interpreter().strands()[0])

    Strand = _strand_class()
    del _strand_class
