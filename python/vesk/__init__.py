"""The `vesk` command and its building blocks.

Everything here is plain Python on top of the public classes of `raviru`:

- `vesk.hosts`: loading host modules and registering their actions and properties;
- `vesk.script`: reading and compiling scripts, collecting their errors;
- `vesk.record`: wrappers that record what a run did, and the text log;
- `vesk.dry`: stand-ins that let a script run with no machine attached;
- `vesk.running`: the pass loop with its rate, Ctrl-C handling and outcome;
- `vesk.timeline`: the HTML or SVG timeline of a recorded run;
- `vesk.lexer`: the Pygments lexer for Vesk source;
- `vesk.cli`: the command line.
"""

__version__ = "0.1.0"
