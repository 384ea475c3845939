"""The extension runtime shared by every module, through the test-only module rtprobe."""
import importlib.util
import inspect
import sys
import warnings

import pytest

import rtprobe


# ---------------------------------------------------------------------------------------------
# Argument binding

@pytest.mark.parametrize("call, expected", [
    (lambda: rtprobe.bind(1), (1, None, None, {})),
    (lambda: rtprobe.bind(1, 2, 3), (1, 2, 3, {})),
    (lambda: rtprobe.bind(c=3, a=1), (1, None, 3, {})),
    (lambda: rtprobe.bind(1, z=9, b=2), (1, 2, None, {"z": 9})),
    (lambda: rtprobe.strict(b=2, a=1), (1, 2)),
])
def test_binding_by_position_and_keyword(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call, message", [
    (lambda: rtprobe.bind(), "bind() takes at least 1 positional argument (0 given)"),
    (lambda: rtprobe.bind(1, 2, 3, 4), "bind() takes at most 3 positional arguments (4 given)"),
    (lambda: rtprobe.bind(1, a=2), "bind() got multiple values for keyword argument 'a'"),
    (lambda: rtprobe.strict(1), "strict() takes exactly 2 positional arguments (1 given)"),
    (lambda: rtprobe.strict(1, 2, 3), "strict() takes exactly 2 positional arguments (3 given)"),
    (lambda: rtprobe.strict(1, b=2, c=3), "strict() got an unexpected keyword argument 'c'"),
    (lambda: rtprobe.to_size_t(), "to_size_t() takes exactly 1 positional argument (0 given)"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("args, kwargs", [
    ((1,), {}),
    ((1, 2, 3), {}),
    ((), {"c": 3, "a": 1}),
    ((1,), {"z": 9, "b": 2}),
    ((), {}),
    ((1, 2, 3, 4), {}),
    ((1,), {"a": 2}),
    ((1,), {5: 2}),
])
def test_binding_from_tuple_and_dict_matches_vectorcall(args, kwargs):
    # tp_new and tp_init receive their arguments as a tuple and a dict: same results, same errors.
    def outcome(call):
        try:
            return call()
        except TypeError as e:
            return str(e)
    expected = outcome(lambda: rtprobe.bind(*args, **kwargs)) if all(isinstance(k, str) for k in kwargs) \
        else "bind() keywords must be strings"
    assert outcome(lambda: rtprobe.bind_tuple(args, kwargs)) == expected


# ---------------------------------------------------------------------------------------------
# Conversions and exact types

class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize("func", [rtprobe.to_size_t, rtprobe.to_uint64])
@pytest.mark.parametrize("value, expected", [(0, 0), (2**64 - 1, 2**64 - 1), (True, 1), (Index(), 7)])
def test_unsigned_conversion(func, value, expected):
    assert func(value) == expected


@pytest.mark.parametrize("func, type_name", [(rtprobe.to_size_t, "size_t"), (rtprobe.to_uint64, "uint64_t")])
@pytest.mark.parametrize("value, exc, message", [
    (-1, OverflowError, "can't convert negative value to {}"),
    (2**64, OverflowError, None),
    (1.5, TypeError, "an integer is required"),
    ("3", TypeError, "an integer is required"),
])
def test_unsigned_conversion_errors(func, type_name, value, exc, message):
    with pytest.raises(exc) as info:
        func(value)
    if message:
        assert str(info.value) == message.format(type_name)


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize("func, value, expected", [
    (rtprobe.exact_str, "x", "x"),
    (rtprobe.exact_dict_or_none, None, None),
    (rtprobe.exact_dict_or_none, {"k": 1}, {"k": 1}),
    (rtprobe.dict_instance_or_none, None, None),
    (rtprobe.dict_instance_or_none, DictSub(k=1), DictSub(k=1)),
])
def test_exact_type_accepts(func, value, expected):
    assert func(value) == expected


@pytest.mark.parametrize("func, value, message", [
    (rtprobe.exact_str, StrSub("x"), "Argument 'x' has incorrect type (expected str, got StrSub)"),
    (rtprobe.exact_str, None, "Argument 'x' has incorrect type (expected str, got NoneType)"),
    (rtprobe.exact_dict_or_none, DictSub(), "Argument 'x' has incorrect type (expected dict, got DictSub)"),
    (rtprobe.exact_dict_or_none, 1, "Argument 'x' has incorrect type (expected dict, got int)"),
    (rtprobe.dict_instance_or_none, [], "Argument 'x' has incorrect type (expected dict, got list)"),
])
def test_exact_type_refuses(func, value, message):
    with pytest.raises(TypeError) as info:
        func(value)
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------------
# Native function objects

def test_function_introspection():
    f = rtprobe.bind
    assert (f.__name__, f.__qualname__, f.__module__) == ("bind", "bind", "rtprobe")
    assert f.__doc__ == "bind(a, b=None, c=None, **kwargs)"
    assert f.__defaults__ == (None, None)
    assert f.__annotations__ == {"a": "int"}
    assert str(inspect.signature(f)) == "(a: 'int', b=None, c=None, **kwargs)"


def test_defaults_are_read_at_each_call():
    f = rtprobe.bind
    saved = f.__defaults__
    try:
        f.__defaults__ = ("B", "C")
        assert f(1) == (1, "B", "C", {})
    finally:
        f.__defaults__ = saved


def test_method_binding():
    p = rtprobe.Probe()
    echo = rtprobe.Probe.echo
    assert echo.__qualname__ == "Probe.echo"
    assert p.echo(5) == (p, 5, 1)
    assert rtprobe.Probe.echo(p, 5, y=2) == (p, 5, 2)
    bound = getattr(p, "echo")
    assert bound.__self__ is p and bound(3) == (p, 3, 1)
    assert str(inspect.signature(echo)) == "(self, x, y=1)"
    assert str(inspect.signature(p.echo)) == "(x, y=1)"


def test_method_refuses_foreign_self():
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        rtprobe.Probe.echo(1, 2)
    with pytest.raises(TypeError, match="needs an argument"):
        rtprobe.Probe.echo()


def test_function_binding_like_a_python_function():
    class Host:
        m = rtprobe.plain_method

    h = Host()
    assert Host.m is rtprobe.plain_method
    assert h.m(5) == (h, 5)
    assert getattr(h, "m")(x=6) == (h, 6)
    assert str(inspect.signature(Host.m)) == "(self, x)"
    assert str(inspect.signature(h.m)) == "(x)"
    with pytest.raises(TypeError) as info:
        h.m()
    assert str(info.value) == "plain_method() takes exactly 2 positional arguments (1 given)"


def test_override_dispatch():
    class Plain(rtprobe.Probe):
        pass

    class Custom(rtprobe.Probe):
        def describe(self):
            return "python"

    assert rtprobe.dispatch(rtprobe.Probe()) == "native"
    assert rtprobe.dispatch(Plain()) == "native"
    assert rtprobe.dispatch(Custom()) == "python"


def test_pickling_refused():
    import pickle
    import copy
    p = rtprobe.Probe()
    for action in (pickle.dumps, copy.copy, rtprobe.Probe.__reduce__, lambda o: o.__setstate__(None)):
        with pytest.raises(TypeError) as info:
            action(p)
        assert str(info.value) == "Probe objects cannot be pickled"


# ---------------------------------------------------------------------------------------------
# Exec preamble

def test_version_warning_text():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rtprobe.warn_version(3, 14)
        rtprobe.warn_version(3, 13)
    assert [(w.category, str(w.message)) for w in caught] == [
        (RuntimeWarning, "compile time Python version 3.14 of module 'rtprobe' does not match runtime version 3.13")]


def test_builtins_and_registration():
    assert rtprobe.__builtins__ is __import__("builtins")
    assert sys.modules["rtprobe"] is rtprobe


def test_exec_of_same_object_does_nothing_and_other_object_is_refused():
    spec = rtprobe.__spec__
    spec.loader.exec_module(rtprobe)          # the same object again: success, nothing done
    assert rtprobe.strict(1, 2) == (1, 2)
    other = importlib.util.module_from_spec(spec)
    with pytest.raises(RuntimeError) as info:
        spec.loader.exec_module(other)
    assert str(info.value) == ("Module 'rtprobe' has already been imported. "
                               "Re-initialisation is not supported.")


@pytest.mark.parametrize("mode, exc_line, entry", [
    ("exception", "ValueError: probe failure", True),
    ("silent", "ImportError: init rtprobe", False),
])
def test_failed_exec_reports_and_can_be_retried(python, mode, exc_line, entry):
    proc = python(f"""
        import os, sys, traceback
        os.environ["VORDA_RTPROBE_FAIL"] = {mode!r}
        try:
            import rtprobe
        except Exception:
            traceback.print_exc()
        assert "rtprobe" not in sys.modules
        del os.environ["VORDA_RTPROBE_FAIL"]
        import rtprobe                # exec runs again from the start
        print("retry", rtprobe.strict(1, 2))
    """)
    assert exc_line in proc.stderr
    assert ('File "rtprobe", line 1, in init rtprobe' in proc.stderr) == entry
    assert "retry (1, 2)" in proc.stdout


def test_second_interpreter_is_refused(python):
    proc = python("""
        import rtprobe, _interpreters
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        err = _interpreters.exec(interp, "import rtprobe")
        print(err.type.__name__, err.msg)
    """)
    assert proc.stdout.strip() == ("ImportError Interpreter change detected - this module can only "
                                   "be loaded into one interpreter per process.")


# ---------------------------------------------------------------------------------------------
# Binding between modules

def test_variable_import():
    import ctypes
    address = rtprobe.import_variable("rtprobe", "PROBE_VALUE", "int *")
    assert ctypes.c_int.from_address(address).value == 42
    capsule = rtprobe.__native_exports__["PROBE_VALUE"]
    assert repr(capsule).startswith('<capsule object "int *"')


@pytest.mark.parametrize("name, signature, exc, message", [
    ("MISSING", "int *", ImportError, "rtprobe does not export expected C variable MISSING"),
    ("PROBE_VALUE", "long *", TypeError,
     "C variable rtprobe.PROBE_VALUE has wrong signature (expected long *, got int *)"),
])
def test_variable_import_errors(name, signature, exc, message):
    with pytest.raises(exc) as info:
        rtprobe.import_variable("rtprobe", name, signature)
    assert str(info.value) == message


def test_type_import_size_check():
    size = rtprobe.Probe.__basicsize__
    assert rtprobe.import_type("rtprobe", "Probe", size) is rtprobe.Probe
    with pytest.raises(ValueError) as info:
        rtprobe.import_type("rtprobe", "Probe", size + 8)
    assert str(info.value) == (f"rtprobe.Probe size changed, may indicate binary incompatibility. "
                               f"Expected {size + 8} from C header, got {size} from PyObject")
    with pytest.warns(RuntimeWarning, match=rf"Expected {size - 8} from C header, got {size} from PyObject"):
        assert rtprobe.import_type("rtprobe", "Probe", size - 8) is rtprobe.Probe
    with pytest.raises(TypeError) as info:
        rtprobe.import_type("rtprobe", "bind", 0)
    assert str(info.value) == "rtprobe.bind is not a type object"
    with pytest.raises(ModuleNotFoundError):
        rtprobe.import_type("no_such_module_here", "X", 0)


def test_method_table():
    assert rtprobe.method_table(rtprobe.Probe) > 0
    with pytest.raises(RuntimeError) as info:
        rtprobe.method_table(int)
    assert str(info.value) == "invalid vtable found for imported type"


# ---------------------------------------------------------------------------------------------
# Native generators

def test_generator_iterates_and_carries_its_names():
    source = object()
    gen = rtprobe.count(source, 3, -1)
    assert iter(gen) is gen
    assert (gen.__name__, gen.__qualname__) == ("count", "probe.count")
    assert repr(gen).startswith("<generator object probe.count at 0x")
    assert list(gen) == [0, 1, 2]
    assert list(gen) == []


@pytest.mark.parametrize("how", ["exhaust", "fail", "close", "drop", "close twice"])
def test_generator_releases_its_state_once(how):
    before = rtprobe.releases()
    gen = rtprobe.count(None, 5, 2 if how == "fail" else -1)
    assert next(gen) == 0
    if how == "exhaust":
        assert list(gen) == [1, 2, 3, 4]
    elif how == "fail":
        assert next(gen) == 1
        with pytest.raises(ValueError, match="count failed"):
            next(gen)
        with pytest.raises(StopIteration):  # an error ends it for good
            next(gen)
    elif how.startswith("close"):
        assert gen.close() is None
        if how == "close twice":
            gen.close()
        assert list(gen) == []
    del gen
    assert rtprobe.releases() == before + 1


def test_generator_keeps_its_source_alive_until_it_ends():
    import weakref

    class Source:
        pass

    source = Source()
    ref = weakref.ref(source)
    gen = rtprobe.count(source, 2, -1)
    del source
    assert ref() is not None
    assert list(gen) == [0, 1]
    assert ref() is None
