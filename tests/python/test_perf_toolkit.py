"""vorda.bytemap.slotwell.ByteMapPerformanceTestToolkit: the benchmark of byte maps against dict.

Timings themselves are not checked here (that is the benchmark's job); the tests check the data,
the checksums, the clock lookup, the override dispatch of the native table and the errors.
"""
import ctypes
import gc
import inspect
import os
import pickle
import weakref

import pytest
import xxhash

import vorda.bytemap.slotwell as slotwell

T = slotwell.ByteMapPerformanceTestToolkit
MASK = 2**64 - 1
RESULT_KEYS = ["n_iters", "n_payloads", "c_set", "py_set", "c_get", "py_get", "c_checksum", "py_checksum"]
ROUTINES = ["c_map_set_routine", "py_map_set_routine", "c_map_get_routine", "py_map_get_routine"]


def address_sum(tk, n_iters=1):
    return n_iters * sum(id(p) for p in tk.py_payloads) & MASK


class Counter:
    """A clock that counts its readings and returns 0.0, 1.0, 2.0, ..."""

    def __init__(self):
        self.readings = 0

    def __call__(self):
        self.readings += 1
        return float(self.readings - 1)


# The native method table, called through ctypes as another module would call it.
SLOTS = {name: i for i, name in enumerate(
    ["c_gen_keys", "c_gen_payloads", "c_prepare_py_map", "c_prepare_c_map", *ROUTINES, "run_test"])}


def native_slot(name):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = get(T.__dict__["__native_table__"], None)
    address = ctypes.c_void_p.from_address(table + 8 * SLOTS[name]).value
    if name in ROUTINES:
        return ctypes.PYFUNCTYPE(ctypes.c_double, ctypes.py_object, ctypes.c_int)(address)
    if name == "run_test":
        return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)(address)
    return ctypes.PYFUNCTYPE(None, ctypes.py_object)(address)


# ---------------------------------------------------------------------------------------------
# Data

def test_defaults_and_generated_data():
    tk = T()
    assert (tk.n_iters, tk.n_payloads) == (1000, 1000)
    keys, payloads = tk.py_keys, tk.py_payloads
    assert keys[0] == b"bench_key_00000000" and keys[999] == b"bench_key_00000999"
    assert keys == [b"bench_key_%08d" % i for i in range(1000)]
    assert all(type(p) is object for p in payloads) and len({id(p) for p in payloads}) == 1000
    assert tk.py_keys is keys and tk.py_payloads is payloads


def c_map_state(tk):
    """(slot_capacity, capacity, [(key, value word)] in insertion order) of the toolkit's byte map,
    read through the map format: the instance's c_map field follows seven words after the object
    header; the header's head, capacity and slot_capacity are at +8, +32 and +64; an entry's
    key_len, key, value_len, next and value at +8, +16, +24, +48 and +56."""
    word = lambda address: ctypes.c_uint64.from_address(address).value
    header = word(id(tk) + object.__basicsize__ + 7 * 8)
    pairs, entry = [], word(header + 8)
    while entry:
        key = ctypes.string_at(word(entry + 16), word(entry + 8))
        pairs.append((key, int.from_bytes(ctypes.string_at(entry + 56, word(entry + 24)), "little")))
        entry = word(entry + 48)
    return word(header + 64), word(header + 32), pairs


def test_byte_map_holds_each_key_with_its_payload_address():
    tk = T(1, 100)
    tk.c_map_get_routine()
    expected = [(k, id(p)) for k, p in zip(tk.py_keys, tk.py_payloads)]
    assert c_map_state(tk) == (8, 256, expected)      # 64 default slots, doubled twice for 100 keys
    tk.c_map_set_routine()                             # cleared and refilled in the grown table
    assert c_map_state(tk) == (8, 256, expected)


@pytest.mark.parametrize("args, kwargs, sizes", [
    ((5,), {}, (5, 1000)),
    ((), {"n_payloads": 3}, (1000, 3)),
    ((2, 7), {}, (2, 7)),
    ((), {"n_payloads": 4, "n_iters": 9}, (9, 4)),
])
def test_sizes_by_position_or_keyword(args, kwargs, sizes):
    tk = T(*args, **kwargs)
    assert (tk.n_iters, tk.n_payloads) == sizes and len(tk.py_keys) == len(tk.py_payloads) == sizes[1]


@pytest.mark.parametrize("prop", ["n_iters", "n_payloads", "py_keys", "py_payloads"])
def test_properties_are_read_only(prop):
    with pytest.raises(AttributeError):
        setattr(T(1, 1), prop, None)


# ---------------------------------------------------------------------------------------------
# Routines and checksums

@pytest.mark.parametrize("n_iters", [1, 3])
def test_run_test_on_a_fresh_instance(n_iters):
    tk = T(n_iters, 50)
    result = tk.run_test()
    assert list(result) == RESULT_KEYS
    assert (result["n_iters"], result["n_payloads"]) == (n_iters, 50)
    assert all(type(result[k]) is float and result[k] >= 0.0 for k in ("c_set", "py_set", "c_get", "py_get"))
    assert result["c_checksum"] == result["py_checksum"] == address_sum(tk, n_iters)


class SetChecksums(T):
    """Leaves the checksums that the set routines make in run_test's result."""

    def c_map_get_routine(self):
        return 0.0

    def py_map_get_routine(self):
        return 0.0


@pytest.mark.parametrize("n_iters", [0, 2])
def test_set_checksums_are_the_payload_sum_whatever_n_iters(n_iters):
    tk = SetChecksums(n_iters, 20)
    result = tk.run_test()
    assert result["c_checksum"] == result["py_checksum"] == address_sum(tk)


def test_no_iterations_give_zero_seconds_and_zero_get_checksums():
    tk = T(0, 20)
    assert [getattr(tk, r)() for r in ROUTINES] == [0.0] * 4
    result = tk.run_test()
    assert (result["c_checksum"], result["py_checksum"]) == (0, 0)


def test_no_payloads():
    tk = T(3, 0)
    assert tk.py_keys == [] and tk.py_payloads == []
    assert all(type(getattr(tk, r)()) is float for r in ROUTINES)
    result = tk.run_test()
    assert (result["c_checksum"], result["py_checksum"]) == (0, 0)


def test_keys_and_payloads_stay_valid_when_the_lists_are_emptied():
    tk = T(2, 30)
    expected = address_sum(tk, 2)
    del tk.py_keys[:]
    del tk.py_payloads[:]
    gc.collect()
    # Equal texts in the memory of the freed keys would make every key the same one.
    filler = [bytes(bytearray(b"same_key_00000000!")) for _ in range(300)]
    result = tk.run_test()
    assert result["c_checksum"] == result["py_checksum"] == expected
    del filler


# ---------------------------------------------------------------------------------------------
# The clock

def test_every_reading_uses_the_current_perf_counter(monkeypatch):
    tk = T(4, 10)
    monkeypatch.setattr(slotwell, "perf_counter", lambda: 0.0)
    assert [getattr(tk, r)() for r in ROUTINES] == [0.0] * 4
    clock = Counter()
    monkeypatch.setattr(slotwell, "perf_counter", clock)
    assert tk.c_map_set_routine() == 4.0     # four passes, one tick each
    assert clock.readings == 8


@pytest.mark.parametrize("clock, exc, message", [
    (lambda: "soon", TypeError, "must be real number, not str"),
    (lambda: None, TypeError, "must be real number, not NoneType"),
])
def test_a_clock_without_a_float_result_fails_the_routine(monkeypatch, clock, exc, message):
    monkeypatch.setattr(slotwell, "perf_counter", clock)
    with pytest.raises(exc, match=message):
        T(1, 1).py_map_get_routine()


def test_perf_counter_missing_from_module_and_builtins(monkeypatch):
    monkeypatch.delattr(slotwell, "perf_counter")
    with pytest.raises(NameError) as info:
        T(1, 1).c_map_get_routine()
    assert str(info.value) == "name 'perf_counter' is not defined"
    import builtins
    monkeypatch.setattr(builtins, "perf_counter", lambda: 2.0, raising=False)
    assert T(1, 1).c_map_get_routine() == 0.0


# ---------------------------------------------------------------------------------------------
# Overrides and the native table

def test_overridden_routine_replaces_the_native_passes(monkeypatch):
    class Fixed(T):
        def c_map_set_routine(self):
            return 1.5

    clock = Counter()
    monkeypatch.setattr(slotwell, "perf_counter", clock)
    result = Fixed(3, 5).run_test()
    assert result["c_set"] == 1.5
    assert clock.readings == 3 * 2 * 3        # three native routines of three passes each


@pytest.mark.parametrize("value, expected", [(2, 2.0), (True, 1.0), ("1.5", TypeError)])
def test_override_results_convert_to_float(value, expected):
    class Returning(T):
        def py_map_get_routine(self):
            return value

    tk = Returning(1, 2)
    if expected is TypeError:
        with pytest.raises(TypeError):
            tk.run_test()
    else:
        assert tk.run_test()["py_get"] == expected


def test_failure_in_a_routine_ends_run_test():
    calls = []

    class Failing(T):
        def py_map_set_routine(self):
            raise KeyError("stop")

        def c_map_get_routine(self):
            calls.append("c_get")
            return 0.0

    with pytest.raises(KeyError, match="stop"):
        Failing(1, 2).run_test()
    assert calls == []


def test_native_slots_dispatch_only_when_asked():
    class Sub(T):
        def c_map_set_routine(self):
            return 7.25

        def run_test(self):
            return None

    tk = Sub(1, 3)
    assert native_slot("c_map_set_routine")(tk, 1) == 7.25
    assert native_slot("c_map_set_routine")(tk, 0) >= 0.0  # the native passes
    assert native_slot("run_test")(tk, 1) is None
    result = native_slot("run_test")(tk, 0)
    assert result["c_set"] == 7.25 and result["c_checksum"] == address_sum(tk)
    plain = T(1, 3)
    assert native_slot("run_test")(plain, 1)["py_checksum"] == address_sum(plain)


@pytest.mark.parametrize("value, type_name", [([], "list"), (type("D", (dict,), {})(), "D"), (0, "int")])
def test_native_run_test_refuses_an_override_result_other_than_dict_or_none(value, type_name):
    class Sub(T):
        def run_test(self):
            return value

    with pytest.raises(TypeError) as info:
        native_slot("run_test")(Sub(1, 1), 1)
    assert str(info.value) == f"Expected dict, got {type_name}"
    assert Sub(1, 1).run_test() is value     # Python callers simply reach the override


def test_native_regeneration_and_preparation():
    tk = T(2, 10)
    old_keys, old_payloads = tk.py_keys, tk.py_payloads
    native_slot("c_gen_keys")(tk)
    native_slot("c_gen_payloads")(tk)
    assert tk.py_keys is not old_keys and tk.py_keys == old_keys
    assert tk.py_payloads is not old_payloads and not set(map(id, tk.py_payloads)) & set(map(id, old_payloads))
    del old_payloads
    native_slot("c_prepare_c_map")(tk)
    native_slot("c_prepare_py_map")(tk)
    result = tk.run_test()
    assert result["c_checksum"] == result["py_checksum"] == address_sum(tk, 2)


# ---------------------------------------------------------------------------------------------
# gen_seq_id

def test_gen_seq_id_is_xxh3_of_the_address_seeded_with_the_pid(python):
    addr = id(object())
    expected = xxhash.xxh3_64_intdigest(addr.to_bytes(8, "little"), seed=os.getpid())
    assert T.gen_seq_id(addr) == T.gen_seq_id(addr=addr) == T(1, 0).gen_seq_id(addr) == expected
    assert T.gen_seq_id(2**64 - 1) == xxhash.xxh3_64_intdigest(b"\xff" * 8, seed=os.getpid())
    other = int(python(f"""
        import vorda.bytemap.slotwell as s
        print(s.ByteMapPerformanceTestToolkit.gen_seq_id({addr}))
    """).stdout)
    assert other != expected


# ---------------------------------------------------------------------------------------------
# Errors

@pytest.mark.parametrize("call, exc, message", [
    (lambda: T(-1), OverflowError, "can't convert negative value to size_t"),
    (lambda: T(1, -5), OverflowError, "can't convert negative value to size_t"),
    (lambda: T(1, 2, 3), TypeError, "__cinit__() takes at most 2 positional arguments (3 given)"),
    (lambda: T(n_iter=1), TypeError, "__cinit__() got an unexpected keyword argument 'n_iter'"),
    (lambda: T(1, n_iters=2), TypeError, "__cinit__() got multiple values for keyword argument 'n_iters'"),
    (lambda: T("1"), TypeError, "an integer is required"),
    (lambda: T(2**64), OverflowError, None),
    (lambda: T(1, 0).run_test(1), TypeError, "run_test() takes exactly 0 positional arguments (1 given)"),
    (lambda: T(1, 0).c_map_get_routine(x=1), TypeError,
     "c_map_get_routine() got an unexpected keyword argument 'x'"),
    (lambda: T.gen_seq_id(-1), OverflowError, "can't convert negative value to size_t"),
    (lambda: T.gen_seq_id(), TypeError, "gen_seq_id() takes exactly 1 positional argument (0 given)"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_buffers_that_cannot_be_allocated_name_the_class():
    class Huge(T):
        pass

    with pytest.raises(MemoryError) as info:
        Huge(1, 2**61)
    assert str(info.value) == "Failed to allocate benchmark buffers for <Huge>."


@pytest.mark.parametrize("action", [
    lambda tk: pickle.dumps(tk),
    lambda tk: tk.__reduce__(),
    lambda tk: tk.__setstate__({}),
])
def test_pickling_refused(action):
    with pytest.raises(TypeError) as info:
        action(T(1, 1))
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"


# ---------------------------------------------------------------------------------------------
# The class

def test_class_surface():
    assert T.__module__ == "vorda.bytemap.slotwell" and T.__qualname__ == "ByteMapPerformanceTestToolkit"
    assert T.__doc__ is None and T.__repr__ is object.__repr__ and T.__base__ is object
    assert isinstance(inspect.getattr_static(T, "gen_seq_id"), staticmethod)
    assert str(inspect.signature(T.gen_seq_id)) == "(addr)"
    assert T.gen_seq_id.__doc__ == (
        "ByteMapPerformanceTestToolkit.gen_seq_id(uintptr_t addr)\n\n"
        "Generate a seq_id from an address using slotwell_gen_seq_id.\n\n"
        "Public for testing multiprocessing seq_id uniqueness across processes.")


@pytest.mark.parametrize("name, result", [(r, "double") for r in ROUTINES] + [("run_test", "dict")])
def test_routine_docstrings_and_signatures(name, result):
    method = getattr(T, name)
    assert method.__doc__ == f"ByteMapPerformanceTestToolkit.{name}(self) -> {result}"
    assert str(inspect.signature(method)) == "(self)"
    assert method.__qualname__ == f"ByteMapPerformanceTestToolkit.{name}"


def test_instances_in_cycles_are_collected_and_finalized():
    finalized = []

    class Sub(T):
        def __del__(self):
            finalized.append(self.n_payloads)

    tk = Sub(1, 2)
    tk.py_payloads.append(tk)        # a cycle through a list the collector visits
    ref = weakref.ref(tk)
    del tk
    gc.collect()
    assert ref() is None and finalized == [2]
