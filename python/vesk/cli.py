"""The `vesk` command: check, show and run Vesk scripts against a host described in Python."""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import re
import sys
from pathlib import Path

import raviru

from vesk import VeskError, __version__
from vesk.config import ConfigError, find_config, load_config_hosts
from vesk.diagnostics import describe
from vesk.dry import dry, saved_values
from vesk.errors import error_text
from vesk.files import check_writable, read_regular, replace_regular
from vesk.hosts import HostError, Registrar, load_host, register_hosts, registrations, restore_states, save_states
from vesk.record import Recorder
from vesk.runfile import RunFileError, SavedRun, parse
from vesk.running import FAILED, FINISHED, INTERRUPTED, LIMITED, run
from vesk.script import ScriptFileError, compile_script, read_script

# Exit codes.
OK = 0
SCRIPT_ERRORS = 1  # a script does not compile (or its program cannot be shown as IR)
USAGE = 2  # bad command line (argparse's own code)
FILE_ERROR = 3  # a script or a settings file cannot be read, or a log or trace file cannot be written
HOST_ERROR = 4  # a host module fails to import, has no register(target), or its register fails
RUN_ERROR = 5  # the run failed (the interpreter was stopped afterwards)
DIVERGED = 6  # vesk replay: the replayed run asked for something the tape does not hold
INTERRUPTED_EXIT = 130  # Ctrl-C: the run was stopped, so `__end` ran

EPILOG = """\
A host module (--host, an importable name or a path to a .py file) defines register(target), which
registers the host's actions and properties with target.register_callable(name, generator) and
target.register_property(name, prop). --host may be given several times. Without it, the host
modules are those that `host` names in the [tool.vesk] table of a pyproject.toml, or in a vesk.toml,
in the script's folder or the nearest folder above it that has one; with neither, a script can use
only the language itself.

exit codes: 0 success (warnings do not count; for replay: the tape replayed to its end or to
--to-pass, whatever the recorded run met); 1 script errors; 2 bad command line; 3 a file cannot
be read or written (a tape that is damaged or not a tape); 4 a host module failed; 5 a run error;
6 replay: the run diverged from the tape; 130 interrupted by Ctrl-C (the run was stopped, __end
ran).
"""


_SIZE = re.compile(r"(\d+)\s*([kmg]?)(?:i?b)?", re.IGNORECASE)
# The interpreter counts steps and bytes in 64 bits; a limit past that is no limit it can hold.
LIMIT_MAX = 2**64 - 1


def size(text: str) -> int:
    """A byte count: digits with an optional K, M or G (powers of 1024), as in 64M or 512k."""
    match = _SIZE.fullmatch(text.strip())
    if not match:
        raise argparse.ArgumentTypeError(f"not a size: '{text}' (digits with an optional K, M or G, as in 64M)")
    return _limit(int(match[1]) << {"": 0, "k": 10, "m": 20, "g": 30}[match[2].lower()], text, "bytes")


def count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"not a count: '{text}'")
    return _limit(value, text, "instructions")


def _limit(value: int, text: str, unit: str) -> int:
    # A limit of 0 would end the first pass before its first instruction: a run that cannot
    # start is a mistake on the command line, not a run error.
    if value == 0:
        raise argparse.ArgumentTypeError(f"'{text}' would stop the run before it starts: give at least 1 "
                                         "(without the option there is no limit)")
    if value > LIMIT_MAX:
        raise argparse.ArgumentTypeError(f"'{text}' is too large (at most {LIMIT_MAX} {unit})")
    return value


def rate(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):  # nan would compare false with everything, inf is 0's "no pause" in disguise
        raise argparse.ArgumentTypeError(f"not a rate: '{text}' (passes a second: a finite number, 0 or more)")
    return value


class _Parser(argparse.ArgumentParser):
    """A bad command line is said in one line, not with the whole usage before it."""

    def error(self, message: str):
        self.exit(USAGE, f"{self.prog}: error: {message}; see '{self.prog} --help'\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="vesk",
        description="Check, show and run Vesk scripts.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"vesk {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def host_option(p):
        p.add_argument("--host", action="append", default=[], metavar="MODULE", help="host module (repeatable)")

    check = commands.add_parser("check", help="compile scripts and report their errors", epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    check.add_argument("scripts", nargs="+", metavar="SCRIPT")
    host_option(check)

    ir = commands.add_parser("ir", help="print the IR text of a script", epilog=EPILOG,
                             formatter_class=argparse.RawDescriptionHelpFormatter)
    ir.add_argument("script", metavar="SCRIPT")
    host_option(ir)

    r = commands.add_parser("run", help="run a script to its end", epilog=EPILOG,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
    r.add_argument("script", metavar="SCRIPT", nargs="?", help="the script (not with --resume)")
    host_option(r)
    r.add_argument("--save", metavar="FILE",
                   help="when the run is interrupted (Ctrl-C) or fails, save it to FILE instead of stopping it "
                        "(a regular file, replaced whole; a symbolic link is written through)")
    r.add_argument("--resume", metavar="FILE", help="go on with a run saved by --save (instead of a script)")
    r.add_argument("--rate", type=rate, default=50.0, metavar="HZ",
                   help="passes per second at most (default 50; 0: no pause between passes)")
    r.add_argument("--trace", metavar="FILE", help="write a timeline of the run: SVG for *.svg, else HTML")
    r.add_argument("--log", metavar="FILE", help="write a text log of the run, one line per event ('-': stdout)")
    r.add_argument("--dry", action="store_true",
                   help="no machine: actions keep their host's checks but finish after --passes polls, "
                        "properties keep their values in memory")
    r.add_argument("--passes", type=int, metavar="N", help="with --dry: passes each action takes (default 1)")
    r.add_argument("--max-steps", type=count, metavar="N",
                   help="most instructions one pass (or the stop) may execute; past it the run is stopped")
    r.add_argument("--max-memory", type=size, metavar="SIZE",
                   help="most bytes the script's data may hold, as in 64M (K, M, G: powers of 1024)")

    r.add_argument("--record", metavar="FILE",
                   help="record the run on a tape: every host answer, for `vesk replay` (appended to as the "
                        "run goes; FILE is replaced)")
    r.add_argument("--record-every", type=int, default=1000, metavar="N",
                   help="with --record: a keyframe (the saved interpreter) every N passes (default 1000)")
    r.add_argument("--record-keep", type=int, metavar="K",
                   help="with --record: keep only about the last K passes (rolling keyframes)")

    p = commands.add_parser("replay", help="replay a recorded run from its tape, without the host", epilog=EPILOG,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("tape", metavar="FILE", help="a tape written by `vesk run --record`")
    p.add_argument("--to-pass", type=int, metavar="N", help="stop after pass N")
    p.add_argument("--from-pass", type=int, metavar="N", help="start at the latest keyframe before pass N")
    p.add_argument("--script", metavar="SCRIPT", help="replay this script against the tape instead of the recorded "
                                                      "one: the first divergence is reported")
    p.add_argument("--trace", metavar="FILE", help="write a timeline of the replayed run: SVG for *.svg, else HTML")
    p.add_argument("--log", metavar="FILE", help="write the text log of the replayed run ('-': stdout)")
    p.add_argument("--watch", action="store_true", help="show the strands after every pass, as `run --watch`")

    commands.add_parser("lsp", help="serve the Language Server Protocol on standard input and output")
    commands.add_parser("debug", help="serve the Debug Adapter Protocol on standard input and output: "
                                      "breakpoints, strands, stepping back (the launch request names the script)")
    r.add_argument("--watch", action="store_true",
                   help="show the live strands after every pass, beside the source (plain text when the "
                        "output is not a terminal)")
    return parser


def _say(message: str) -> None:
    print(f"vesk: {message}", file=sys.stderr, flush=True)


def _report(path: str, errors: list[str]) -> None:
    for error in errors:
        print(f"{path}: {error}", file=sys.stderr)
    sys.stderr.flush()


def _hosts_for(args, script: str) -> list:
    """The host modules of --host, or else those the script's project settings name."""
    config = None if args.host else find_config(script)
    key = config.path if config is not None else None
    loaded = vars(args).setdefault("loaded_hosts", {})  # each module imported once per command
    if key not in loaded:
        loaded[key] = load_config_hosts(config) if config is not None else [load_host(h) for h in args.host]
    return loaded[key]


def _show(path: str, source: str, errors) -> None:
    """Shows each error with its place: FILE:LINE:COLUMN, the source line and a marker."""
    for error in errors:
        print("\n".join(describe(path, source, error)), file=sys.stderr)
    sys.stderr.flush()


def _check(args) -> int:
    from vesk.analysis import analyze
    from vesk.lints import lint

    code = OK
    for path in args.scripts:
        try:
            source = read_script(path)
            hosts = _hosts_for(args, path)
            compiled = compile_script(source, hosts)
        except ScriptFileError as exc:
            _say(str(exc))
            code = max(code, FILE_ERROR)
            continue
        registered = registrations(hosts)
        for warning in lint(analyze(source), registered.callables, registered.properties):
            print(warning.describe(path), file=sys.stderr)
        if compiled.ok:
            print(f"{path}: ok", flush=True)
        else:
            _show(path, source, compiled.found)
            code = max(code, SCRIPT_ERRORS)
    return code


def _ir(args) -> int:
    source = read_script(args.script)
    compiled = compile_script(source, _hosts_for(args, args.script))
    if not compiled.ok:
        _show(args.script, source, compiled.found)
        return SCRIPT_ERRORS
    try:
        text = compiled.compiler.into_raw()
    except Exception as exc:  # noqa: BLE001 - raviru.VeskError: the program has no faithful IR text
        _report(args.script, [error_text(exc)])
        return SCRIPT_ERRORS
    sys.stdout.write(text)
    sys.stdout.flush()
    return OK


def _save_to(path: str, script: str | None, dry_run: bool, source: str | None, hosts, made: list,
             recorder: Recorder, dry_props: dict):
    """A `save` for `run`: the run whole (the interpreter's state, the script, the numbering of
    passes and actions, the host modules' own state) replaces `path` at once, so that a crash
    while writing never leaves half of it behind."""

    def save(interpreter) -> None:
        states = save_states(hosts, made)
        for name, value in states.items():
            try:
                json.dumps(value)
            except (TypeError, ValueError) as exc:
                raise HostError(f"host module '{name}': save_state gave what JSON cannot hold: {exc}") from None
        saved = SavedRun(
            interpreter.save(),
            script=script,
            source=source,
            numbering=recorder.carry(interpreter),
            hosts=states,
            dry=dry_run,
            dry_properties=saved_values(dry_props),
        )
        replace_regular(path, saved.to_bytes())

    return save


def _read_saved(path: str) -> SavedRun:
    try:
        return parse(read_regular(path))
    except RunFileError as exc:
        raise ScriptFileError(f"cannot resume '{path}': {exc}") from None


def _restore(args, saved: SavedRun, hosts, wraps, dry_props: dict):
    """The interpreter of the saved run, with every host registered on it and given back the
    state it saved; and what each host module's `register` returned."""
    interpreter = raviru.Interpreter.restore(saved.state)
    wrapped = wraps != (None, None)
    made = register_hosts(hosts, Registrar(interpreter, *wraps) if wrapped else interpreter)
    for name in restore_states(hosts, made, saved.hosts):
        _say(f"warning: {args.resume} holds the state of host module '{name}', which no host module here "
             "restores (is a --host missing?)")
    for name, value in saved.dry_properties.items():
        if name in dry_props:
            dry_props[name].restore(value)
    return interpreter, made


def _run(args) -> int:
    saved = _read_saved(args.resume) if args.resume else None
    if saved is not None and not saved.legacy and saved.dry != args.dry:
        # A dry run's actions never reached the machine: going on with them for real would start
        # the machine in the middle of a script it never ran the beginning of.
        _say(f"{args.resume} is a {'dry' if saved.dry else 'real'} run: resume it "
             f"{'with' if saved.dry else 'without'} --dry")
        return USAGE
    source = saved.source if saved is not None else read_script(args.script)
    # The script the run was started with: errors give positions in it, and its project's settings
    # name the host modules (when it is still there), as they did for the saved run.
    script = str(Path(args.script).resolve()) if args.script else saved.script
    script_name = args.script or script or args.resume
    anchor = args.script or (script if script and os.path.exists(script) else args.resume)
    hosts = _hosts_for(args, anchor)
    if args.save:
        check_writable(args.save)
    with contextlib.ExitStack() as stack:
        log = None
        if args.log == "-":
            log = sys.stdout
        elif args.log:
            try:
                log = stack.enter_context(open(args.log, "w", encoding="utf-8"))
            except OSError as exc:
                raise ScriptFileError(f"cannot write '{args.log}': {exc.strerror}") from None
        recorder = None
        if args.log or args.trace:
            recorder = Recorder(stream=log)
        elif args.save:  # no history, only the numbers a resumed run goes on from
            recorder = Recorder(keep=False)
        dry_props: dict = {}
        wraps = dry(args.passes or 1, dry_props) if args.dry else (None, None)
        passes_before, born = 0, {}
        if saved is not None:
            try:
                interpreter, made = _restore(args, saved, hosts, wraps, dry_props)
            except VeskError as exc:
                _say(f"{args.resume}: {error_text(exc)}")
                return FILE_ERROR
            try:
                if recorder is not None:
                    recorder.go_on(saved.numbering)
                passes_before = int(saved.numbering.get("passes", 0))
                born = {int(sid): int(step) for sid, step in saved.numbering.get("born", {}).items()}
            except (TypeError, ValueError, AttributeError):
                raise ScriptFileError(f"cannot resume '{args.resume}': the saved run is damaged (numbering)") from None
        else:
            compiled = compile_script(source, hosts, *wraps)
            if not compiled.ok:
                _show(args.script, source, compiled.found)
                return SCRIPT_ERRORS
            interpreter, made = compiled.compiler.into_interpreter(), compiled.made
        watch = None
        if args.watch:
            from vesk.watch import Watch

            watch = Watch(source, passes_before=passes_before, born=born)
            stack.callback(watch.close)
        interpreter.set_limits(steps=args.max_steps, memory=args.max_memory)
        save = _save_to(args.save, script, args.dry, source, hosts, made, recorder, dry_props) if args.save else None
        tape = None
        if args.record:
            from vesk.tape import Recorder as TapeRecorder

            try:
                tape = TapeRecorder(interpreter, args.record, every=args.record_every, keep=args.record_keep,
                                    source=source, script=script, numbering=saved.numbering if saved else None,
                                    limits={"steps": args.max_steps, "memory": args.max_memory},
                                    info={"dry": args.dry})
            except OSError as exc:
                raise ScriptFileError(f"cannot write '{args.record}': {exc.strerror}") from None
        outcome = run(interpreter, recorder, rate=args.rate, save=save, watch=watch, passes_before=passes_before,
                      tape=tape)
        if tape is not None:
            tape.close(outcome.describe())

    code = OK
    if recorder is not None and recorder.stream_error is not None:
        if isinstance(recorder.stream_error, BrokenPipeError) and log is sys.stdout:
            _quiet_stdout()  # `vesk run --log - | head`: the reader left, nothing to report
        else:
            _say(f"cannot write '{args.log}': {recorder.stream_error.strerror}")
            code = FILE_ERROR
    shown = args.resume or args.script
    name = Path(script_name).name
    if args.resume and script_name != args.resume:
        name = f"{name} (resumed from {Path(args.resume).name})"
    if args.trace:
        from vesk import timeline

        title = f"{name}{' (dry)' if args.dry else ''}: {recorder.outcome}"
        try:
            timeline.write(recorder, args.trace, title, source)
        except OSError as exc:
            _say(f"{shown}: {outcome.describe()}")
            _say(f"cannot write '{args.trace}': {exc.strerror}")
            return FILE_ERROR
    # A run saved by an older vesk has no source text to show the place in; its error still says where.
    if source is not None and outcome.exception is not None and getattr(outcome.exception, "line", None) is not None:
        _show(script_name, source, [outcome.exception])
    _say(f"{shown}: {outcome.describe()} ({outcome.seconds:.2f} s)")
    if outcome.how == INTERRUPTED:
        return INTERRUPTED_EXIT
    if outcome.how == FAILED or outcome.stop_error:
        return RUN_ERROR
    assert outcome.how in (FINISHED, LIMITED)
    return code


def _replay(args) -> int:
    from vesk import tape as tapes
    from vesk.running import Outcome

    try:
        tape = tapes.Tape.parse(read_regular(args.tape))
    except tapes.TapeError as exc:
        _say(f"cannot replay '{args.tape}': {exc}")
        return FILE_ERROR
    if tape.torn:
        _say(f"warning: {args.tape} ends in a torn record ({tape.torn} bytes), ignored")
    source = read_script(args.script) if args.script else tape.header.get("source")
    try:
        replay = tapes.open_replay(tape, script=source if args.script else None,
                                   start=(args.from_pass - 1) if args.from_pass else None)
    except tapes.ScriptErrors as exc:
        _show(args.script, source, exc.errors)
        return SCRIPT_ERRORS
    except tapes.TapeError as exc:
        _say(f"cannot replay '{args.tape}': {exc}")
        return FILE_ERROR
    name = args.script or args.tape
    with contextlib.ExitStack() as stack:
        log = None
        if args.log == "-":
            log = sys.stdout
        elif args.log:
            try:
                log = stack.enter_context(open(args.log, "w", encoding="utf-8"))
            except OSError as exc:
                raise ScriptFileError(f"cannot write '{args.log}': {exc.strerror}") from None
        recorder = Recorder(stream=log) if (args.log or args.trace) else None
        numbering = tape.numbering_at(replay.keyframe)
        if recorder is not None:
            if replay.keyframe.passes or numbering["running"]:
                recorder.go_on(numbering)
            replay.interpreter.set_trace(recorder.trace)
        watch = None
        if args.watch:
            from vesk.watch import Watch

            watch = Watch(source or "", passes_before=replay.keyframe.passes)
            stack.callback(watch.close)
        last = tape.last_pass if args.to_pass is None else min(args.to_pass, tape.last_pass)
        diverged = None
        exception = None
        while replay.current < last:
            rec = tape.pass_record(replay.current + 1)
            if recorder is not None:
                if rec.kind == tapes.STOP:
                    recorder.begin_stop(rec.why)
                else:
                    recorder.begin_pass()
            try:
                replay.step()
            except tapes.Divergence as exc:
                diverged = exc
                break
            except tapes.TapeError as exc:  # damage that only the pass's events showed
                _say(f"cannot replay '{args.tape}': {exc}")
                return FILE_ERROR
            except KeyboardInterrupt:
                continue
            except Exception as exc:  # noqa: BLE001 - the recorded run met this error too
                exception = exc
                if recorder is not None and rec.kind == tapes.RUN:
                    recorder.failed(exc)
                continue
            if rec.kind == tapes.RUN and rec.outcome == tapes.MORE:
                if recorder is not None:
                    recorder.end_pass(replay.interpreter)
                if watch is not None:
                    watch.after_pass(replay.interpreter)
        replay.interpreter.set_trace(None)
        if diverged is not None:
            text = f"{name}: {diverged}"
        elif replay.current == tape.last_pass and tape.end is not None:
            text = str(tape.end.get("outcome", ""))
        else:
            text = Outcome("limited", replay.current, 0.0).describe().replace(", the limit", "")
        if recorder is not None and diverged is None:
            recorder.end(text)
    if args.trace and recorder is not None:
        from vesk import timeline

        try:
            timeline.write(recorder, args.trace, f"{Path(name).name} (replayed): {recorder.outcome}", source)
        except OSError as exc:
            _say(f"cannot write '{args.trace}': {exc.strerror}")
            return FILE_ERROR
    if diverged is not None:
        if source is not None and diverged.line:
            lines = source.splitlines()
            if 0 < diverged.line <= len(lines):
                print(f"{name}:{diverged.line}: {lines[diverged.line - 1].strip()}", file=sys.stderr)
        _say(str(diverged))
        return DIVERGED
    _say(f"{args.tape}: replayed passes {replay.keyframe.passes + 1} to {replay.current} of "
         f"{tape.first_pass}-{tape.last_pass}: {text}")
    return OK


def _quiet_stdout() -> None:
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # --help, --version, or a usage error (already printed)
        return exc.code if isinstance(exc.code, int) else USAGE
    if args.command == "run":
        if args.passes is not None and not args.dry:
            _say("--passes needs --dry")
            return USAGE
        if args.passes is not None and args.passes < 1:
            _say("--passes must be at least 1")
            return USAGE
        if args.rate < 0:
            _say("--rate must not be negative")
            return USAGE
        if (args.script is None) == (args.resume is None):
            _say("run needs a script or --resume FILE, not both")
            return USAGE
        if args.record_every < 1 or (args.record_keep is not None and args.record_keep < 1):
            _say("--record-every and --record-keep must be at least 1")
            return USAGE
    if args.command == "lsp":
        from vesk.lsp import serve

        return serve()
    if args.command == "debug":
        from vesk.dap import serve as serve_dap

        return serve_dap()
    try:
        return {"check": _check, "ir": _ir, "run": _run, "replay": _replay}[args.command](args)
    except HostError as exc:
        _say(str(exc))
        return HOST_ERROR
    except (ScriptFileError, ConfigError) as exc:
        _say(str(exc))
        return FILE_ERROR
    except KeyboardInterrupt:
        _say("interrupted")
        return INTERRUPTED_EXIT


if __name__ == "__main__":
    sys.exit(main())
