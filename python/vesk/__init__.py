"""The `vesk` command and its building blocks.

Everything here is plain Python on top of the public classes of `raviru`:

- `vesk.hosts`: loading host modules and registering their actions and properties;
- `vesk.script`: reading and compiling scripts, collecting their errors;
- `vesk.record`: recording what a run did through the trace hook, and the text log;
- `vesk.watch`: the live view of a running script's strands;
- `vesk.dry`: stand-ins that let a script run with no machine attached;
- `vesk.running`: the pass loop with its rate, Ctrl-C handling and outcome;
- `vesk.timeline`: the HTML or SVG timeline of a recorded run;
- `vesk.lexer`: the Pygments lexer for Vesk source;
- `vesk.cli`: the command line.
"""

__version__ = "0.1.0"


def __getattr__(name):
    # The record type of `Interpreter.strands()`, which the module keeps off its own attributes:
    # taken from the one strand of an empty interpreter.
    if name == "Strand":
        import raviru

        global Strand
        Strand = type(raviru.Interpreter().strands()[0])
        return Strand
    raise AttributeError(f"module 'vesk' has no attribute {name!r}")
