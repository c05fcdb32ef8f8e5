"""The module's Python-visible surface: names, signatures, docstrings, messages."""
import inspect

import pytest

import raviru

CLASSES = ["Interpreter", "Compiler", "Arg", "Callable", "CallableGenerator", "Prop"]


def vesk_error_type():
    try:
        raviru.Compiler().into_raw()
    except Exception as e:  # noqa: BLE001 - the class is reachable only through an instance
        return type(e)
    raise AssertionError("into_raw did not raise")


def test_module_attributes():
    assert raviru.__all__ == CLASSES
    for name in CLASSES:
        cls = getattr(raviru, name)
        assert cls.__name__ == name
        assert cls.__module__ == "builtins"
    assert not hasattr(raviru, "VeskError")
    err = vesk_error_type()
    assert (err.__module__, err.__name__, err.__bases__, err.__doc__) == ("raviru", "VeskError", (Exception,), None)


@pytest.mark.parametrize(
    "obj, signature",
    [
        (raviru.Interpreter, "(ir=None)"),
        (raviru.Compiler, "()"),
        (raviru.Callable, "(*args, **kwargs)"),
        (raviru.CallableGenerator, "(*args, **kwargs)"),
        (raviru.Prop, "(*args, **kwargs)"),
        (raviru.Compiler.check_if_callable, "(value)"),
        (raviru.Compiler.register_callable, "($self, name, value)"),
        (raviru.Compiler.check_if_prop, "(value)"),
        (raviru.Compiler.register_property, "($self, name, value)"),
        (raviru.Compiler.compile, "($self, source)"),
        (raviru.Compiler.print_errors, "($self)"),
        (raviru.Compiler.has_program, "($self)"),
        (raviru.Compiler.into_interpreter, "($self)"),
        (raviru.Compiler.into_raw, "($self)"),
        (raviru.Interpreter.check_if_callable, "(value)"),
        (raviru.Interpreter.register_callable, "($self, name, value)"),
        (raviru.Interpreter.reset, "($self)"),
        (raviru.Interpreter.stop, "($self)"),
        (raviru.Interpreter.run, "($self)"),
        (raviru.Arg.is_value, "($self)"),
        (raviru.Arg.is_word, "($self)"),
        (raviru.Arg.matches_word, "($self, s)"),
        (raviru.Callable.call, "($self)"),
        (raviru.Callable.terminate, "($self)"),
        (raviru.CallableGenerator.generate, "($self, args)"),
        (raviru.CallableGenerator.check_syntax, "($self, args)"),
        (raviru.Prop.get, "($self)"),
        (raviru.Prop.set, "($self, value)"),
        (raviru.Prop.is_settable, "($self)"),
    ],
)
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature


@pytest.mark.parametrize(
    "obj, sentence",
    [
        (raviru.Compiler.compile, "If a `compile` is called more than once, previous results, both program and errors, are discarded."),
        (raviru.Compiler.print_errors, "Displays any errors that occured during the most recent compilation. Prints nothing if\nthere are no errors."),
        (raviru.Compiler.into_interpreter, "Effectively consumes the compiler, converting it into an `Interpreter`."),
        (raviru.Compiler.register_property, "Note that the given name should not be preceded\nby a dollar sign ($ - U+0024), as that is handled internally by the compiler."),
        (raviru.Interpreter.run, "Invokes the interpreter, which will continue until it yields. Returns `False` if the program\nis complete, otherwise returns `True`."),
        (raviru.Callable.call, "A value of None is also valid\nand is treated the same as True"),
        (raviru.Prop.get, "The only allowed types are `int`, `float`, `str`,\n`bool` and `None`. Anything else will cause a runtime error."),
        (raviru.Arg, "A class representing the compile-time concept of an argument. Used exclusively in\n`CallableGenerator.check_syntax`."),
        (raviru.Compiler.check_if_callable, "be treated as deprecated, though it is unlikely to ever be removed."),
    ],
)
def test_docstrings_key_sentences(obj, sentence):
    assert sentence in obj.__doc__


def test_interpreter_class_doc_is_the_signature_alone():
    assert raviru.Interpreter.__doc__ is None or raviru.Interpreter.__doc__ == ""


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: raviru.Callable().call(), "'call' is not implemnted"),
        (lambda: raviru.CallableGenerator().generate([]), "'generate' is not implemnted"),
        (lambda: raviru.CallableGenerator().check_syntax([]), "'check_syntax' is not implemnted"),
        (lambda: raviru.Prop().get(), "'get' is not implemnted"),
        (lambda: raviru.Prop().set(1), "'set' is not implemnted"),
    ],
)
def test_base_methods_not_implemented(call, message):
    with pytest.raises(NotImplementedError) as info:
        call()
    assert info.value.args == (message,)


def test_base_defaults_and_constructors():
    assert raviru.Callable(1, 2, key=3).terminate() is None
    assert raviru.Prop().is_settable() is False
    with pytest.raises(TypeError):
        raviru.Arg()
    with pytest.raises(TypeError):
        raviru.CallableGenerator().generate(())  # a list is required


def test_type_tests():
    class Both(raviru.Callable, raviru.CallableGenerator):
        def generate(self, args):
            return self

    cases = [
        (raviru.CallableGenerator(), True, False),
        (Both(), True, False),
        (Both, False, False),
        (raviru.Callable(), False, False),
        (raviru.Prop(), False, True),
        (3, False, False),
    ]
    for value, callable_, prop in cases:
        assert raviru.Compiler.check_if_callable(value) is callable_
        assert raviru.Interpreter.check_if_prop(value) is prop


def test_registration_errors():
    err = vesk_error_type()
    for target in (raviru.Compiler(), raviru.Interpreter()):
        with pytest.raises(err, match=r"^Not an instance of raviru\.CallableGenerator$"):
            target.register_callable("go", raviru.Callable())
        with pytest.raises(err, match=r"^Not an instance of raviru\.Prop$"):
            target.register_property("p", raviru.Prop)
        with pytest.raises(TypeError):
            target.register_callable(1, raviru.CallableGenerator())
        target.register_callable("go", raviru.CallableGenerator())
        with pytest.raises(err, match="^A callable named 'go' is already registered$"):
            target.register_callable(name="go", value=raviru.CallableGenerator())


def test_compiler_program_lifecycle(capfd):
    err = vesk_error_type()
    c = raviru.Compiler()
    assert c.has_program() is False
    c.print_errors()
    with pytest.raises(err, match="^No program to convert$"):
        c.into_raw()

    assert c.compile("$x = 1;") is True
    raw = c.into_raw()
    assert raw.endswith("\n")
    with pytest.raises(err, match="^No program to convert$"):
        c.into_raw()

    assert c.compile("$x = 1;") is True
    c.into_interpreter()
    assert c.has_program() is True
    assert c.into_raw() == ""

    assert c.compile("$x = ;") is False
    assert c.compile("$x = 2;") is True
    c.print_errors()
    assert capfd.readouterr().out == ""
    assert c.compile("$x = ;") is False
    assert c.has_program() is False
    c.print_errors()
    assert capfd.readouterr().out == "[line 1] Expect expression\n"


def test_interpreters_from_nothing_and_from_ir():
    err = vesk_error_type()
    assert raviru.Interpreter().run() is False
    assert raviru.Interpreter(None).run() is False
    assert raviru.Interpreter(ir="push 1\nyield\n").run() is True
    with pytest.raises(err, match=r"^\[line 2\] Invalid op: 'lod'$"):
        raviru.Interpreter("push 1\nlod\n")
    with pytest.raises(TypeError):
        raviru.Interpreter(3)


def test_run_errors_are_vesk_errors():
    with pytest.raises(Exception) as info:
        raviru.Interpreter("dup").run()
    assert type(info.value) is vesk_error_type()
    assert info.value.args == ("[address 0] Stack underflow",)
