// ByteMapPerformanceTestToolkit (see perf_toolkit.h for its Python equivalent).
//
// The four routines and run_test are table slots 4 to 8. The Python-level methods run the native
// bodies directly; the slots, called natively with dispatch on, first look for a Python
// subclass's method of the same name, so run_test times what a subclass put in place.
#include "vorda/bytemap/slotwell/perf_toolkit.h"

#include "vorda/bytemap/slotwell/plain_maps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

using pyrt::Ref;
using Self = ByteMapPerformanceTestToolkitObject;

namespace {

// Every text of the class.
namespace text {
// Class name shared by the Python name in ready_toolkit and the signature text.
constexpr char CLASS_NAME[] = "ByteMapPerformanceTestToolkit";
// Eight zero-padded digits after a ten-character prefix: i = 7 gives "bench_key_00000007", 18
// bytes. A size_t has at most 20 digits, so any key fits the 40-byte buffer in gen_keys.
constexpr char KEY_FORMAT[] = "bench_key_%08zu";
// %S formats the class name object that raise_named looks up, so a subclass reports under its own
// name.
constexpr char MAP_ALLOC_FAILED[] = "Failed to allocate memory for <%S>.";
constexpr char BUFFERS_ALLOC_FAILED[] = "Failed to allocate benchmark buffers for <%S>.";
constexpr char PREPARE_SET_FAILED[] = "slotwell_set failed during benchmark preparation";
constexpr char PREPARE_DICT_SET_FAILED[] = "PyDict_SetItemString failed during benchmark preparation";
constexpr char SET_FAILED[] = "slotwell_set failed during benchmark";
constexpr char DICT_SET_FAILED[] = "PyDict_SetItemString failed during benchmark";
constexpr char GET_FAILED[] = "slotwell_get failed during benchmark";
constexpr char DICT_GET_FAILED[] = "PyDict_GetItemString failed during benchmark";
// Both precisions bound the message: at most 42 characters of the expected name and 200 of the
// type name.
constexpr char OVERRIDE_RESULT[] = "Expected %.42s, got %.200s";
constexpr char C_MAP_SET_DOC[] = "ByteMapPerformanceTestToolkit.c_map_set_routine(self) -> double";
constexpr char PY_MAP_SET_DOC[] = "ByteMapPerformanceTestToolkit.py_map_set_routine(self) -> double";
constexpr char C_MAP_GET_DOC[] = "ByteMapPerformanceTestToolkit.c_map_get_routine(self) -> double";
constexpr char PY_MAP_GET_DOC[] = "ByteMapPerformanceTestToolkit.py_map_get_routine(self) -> double";
constexpr char RUN_TEST_DOC[] = "ByteMapPerformanceTestToolkit.run_test(self) -> dict";
constexpr char GEN_SEQ_ID_DOC[] =
    "ByteMapPerformanceTestToolkit.gen_seq_id(uintptr_t addr)\n\n"
    "Generate a seq_id from an address using slotwell_gen_seq_id.\n\n"
    "Public for testing multiprocessing seq_id uniqueness across processes.";
}  // namespace text

constexpr uint64_t VALUE_LEN = 8;  // a payload address
// Slot capacity given to the byte map at creation; it equals VALUE_LEN, the length of every value
// written.
constexpr uint64_t SLOT_CAPACITY = 8;
constexpr size_t DEFAULT_SIZE = 1000;  // n_iters and n_payloads

// Made once: a retried import keeps what an earlier attempt made.
struct {
    PyObject *builtins_dict;  // where perf_counter is looked up after the module
    PyObject *perf_counter;   // interned names
    PyObject *run_test;
    // Indexed by Routine and filled from routine_names, so all three tables must keep one order.
    PyObject *routines[4];
    // Filled last in build_constants, so a non-null value means every field before it is built.
    PyObject *init_defaults;  // (1000, 1000)
} constants;

// Valid because the object struct begins with the PyObject header.
Self *as_self(PyObject *op) { return reinterpret_cast<Self *>(op); }
PyObject *as_object(Self *self) { return reinterpret_cast<PyObject *>(self); }

// Goes through __class__ and __name__ attributes rather than the type slot, so a Python subclass
// shows its own name; returns a new reference or null with an exception.
PyObject *class_name(Self *self) {
    Ref cls(PyObject_GetAttrString(as_object(self), "__class__"));
    return cls ? PyObject_GetAttrString(cls.get(), "__name__") : nullptr;
}

// If the name lookup fails, its exception is left in place of the formatted one.
void raise_named(PyObject *type, Self *self, const char *format) {
    Ref name(class_name(self));
    if (name) PyErr_Format(type, format, name.get());
}

// ---------------------------------------------------------------------------------------------
// Keys and payloads
//
// The entries of c_keys and c_payloads each hold a reference of their own, so the benchmark never
// reads through a pointer whose object a caller dropped from py_keys or py_payloads.

PyObject *key_object(const char *key_text) {
    // PyBytes_AS_STRING points at ob_sval inside the bytes object, so subtracting that offset
    // recovers the object. This holds only for pointers gen_keys stored.
    return reinterpret_cast<PyObject *>(const_cast<char *>(key_text) - offsetof(PyBytesObject, ob_sval));
}

void release_keys(Self *self) {
    if (!self->c_keys) return;
    for (size_t i = 0; i < self->n_payloads; ++i) {
        if (self->c_keys[i]) Py_DECREF(key_object(self->c_keys[i]));
    }
    // Zeroing makes a second release a no-op, so gen_keys can be called again and dealloc after it
    // without a double decref.
    std::memset(self->c_keys, 0, self->n_payloads * sizeof *self->c_keys);
}

void release_payloads(Self *self) {
    if (!self->c_payloads) return;
    for (size_t i = 0; i < self->n_payloads; ++i) {
        if (self->c_payloads[i]) Py_DECREF(reinterpret_cast<PyObject *>(self->c_payloads[i]));
    }
    std::memset(self->c_payloads, 0, self->n_payloads * sizeof *self->c_payloads);
}

void gen_keys(Self *self) {
    // Drops the references from an earlier call before the arrays are refilled.
    release_keys(self);
    PyObject *list = PyList_New(0);
    if (!list) return;
    // The new list replaces py_keys only once it exists; if PyList_New fails, the old list stays.
    Py_SETREF(self->py_keys, list);
    char key_text[40];
    for (size_t i = 0; i < self->n_payloads; ++i) {
        // snprintf returns the text length, so the NUL is not part of the bytes object.
        const int len = std::snprintf(key_text, sizeof key_text, text::KEY_FORMAT, i);
        Ref key(PyBytes_FromStringAndSize(key_text, len));
        // On failure the exception is left set, and entries from i onward stay null, because
        // release zeroed them.
        if (!key || PyList_Append(list, key.get()) < 0) return;
        // The Ref's reference moves into c_keys, and the list holds its own; with no c_keys array
        // (n_payloads 0 path), the Ref drops it instead.
        if (self->c_keys) self->c_keys[i] = PyBytes_AS_STRING(key.release());
    }
}

void gen_payloads(Self *self) {
    release_payloads(self);
    PyObject *list = PyList_New(0);
    if (!list) return;
    Py_SETREF(self->py_payloads, list);
    for (size_t i = 0; i < self->n_payloads; ++i) {
        // Each payload is a fresh object(), so every address, and hence every value word, is
        // distinct.
        Ref payload(PyObject_CallNoArgs(slotwell::builtins.object));
        if (!payload || PyList_Append(list, payload.get()) < 0) return;
        // c_payloads stores the address as an integer and owns one reference, released by
        // release_payloads.
        if (self->c_payloads) self->c_payloads[i] = reinterpret_cast<uintptr_t>(payload.release());
    }
}

// ---------------------------------------------------------------------------------------------
// Filling the containers

const uint8_t *value_of(Self *self, size_t i) {
    // The value is the VALUE_LEN bytes of the i-th stored address, in the machine's byte order.
    return reinterpret_cast<const uint8_t *>(&self->c_payloads[i]);
}

// A view bound to c_map by its address hears these writes as any other: one pass is one change
// of the map as the plain maps make them (plain_maps.h).
int clear_c(Self *self) {
    // The lambda cannot fail; any nonzero result comes from write_map refusing the change.
    return slotwell::write_map(self->c_map, [](vorda::slotwell_ex_header *map) {
        vorda::slotwell_ex_clear(map);
        return vorda::BYTEMAP_OK;
    });
}

// 0, or the first nonzero status.
int insert_all_c(Self *self) {
    return slotwell::write_map(self->c_map, [self](vorda::slotwell_ex_header *map) {
        for (size_t i = 0; i < self->n_payloads; ++i) {
            const int status =
                vorda::slotwell_ex_set(map, self->c_keys[i], 0, value_of(self, i), VALUE_LEN, 0);
            // Stops at the first refusal, so later keys are not inserted in this pass.
            if (status != vorda::BYTEMAP_OK) return status;
        }
        return vorda::BYTEMAP_OK;
    });
}

// A natively called c_gen_keys or c_gen_payloads that ran out of memory leaves empty entries
// behind; the dict side refuses them where the byte map refuses a NULL key by its status.
int insert_all_py(Self *self) {
    for (size_t i = 0; i < self->n_payloads; ++i) {
        PyObject *payload = reinterpret_cast<PyObject *>(self->c_payloads[i]);
        // PyDict_SetItemString builds a str from the C text on each call, so the dict side pays
        // that conversion inside the timed pass.
        if (!self->c_keys[i] || !payload || PyDict_SetItemString(self->py_map, self->c_keys[i], payload) < 0)
            return -1;
    }
    return 0;
}

// A failed dict insert is reported under the benchmark's own text, whatever the cause was.
void raise_runtime(const char *message) {
    // Drops whatever exception the dict raised so the benchmark text replaces it.
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, message);
}

// A refused change keeps its own RuntimeError; any other failed insert is reported as `message`.
void raise_insert_failure(int status, const char *message) {
    // An ALREADY_RAISED status means write_map set the exception itself; any other status is
    // replaced by the benchmark text.
    if (status != slotwell::ALREADY_RAISED) raise_runtime(message);
}

void prepare_c_map(Self *self) {
    // A failed clear has already raised, so nothing is inserted.
    if (clear_c(self) != 0) return;
    if (const int status = insert_all_c(self)) raise_insert_failure(status, text::PREPARE_SET_FAILED);
}

void prepare_py_map(Self *self) {
    PyDict_Clear(self->py_map);
    // Empties the dict before refilling so stale entries from an earlier fill cannot remain.
    if (insert_all_py(self) < 0) raise_runtime(text::PREPARE_DICT_SET_FAILED);
}

uint64_t payload_sum(Self *self) {
    uint64_t sum = 0;
    // Unsigned addition wraps modulo 2^64, so the checksum is defined for any number of payloads.
    for (size_t i = 0; i < self->n_payloads; ++i) sum += self->c_payloads[i];
    return sum;
}

// ---------------------------------------------------------------------------------------------
// The clock

// perf_counter() as the module sees it now: its own attribute first, then the built-ins.
PyObject *read_clock() {
    PyObject *clock = nullptr;
    // Without a module object, only the built-ins are searched.
    PyObject *module_dict = slotwell::module_object ? PyModule_GetDict(slotwell::module_object) : nullptr;
    // PyDict_GetItemRef returns a new reference; a result of 0 means absent and leaves clock null.
    if (module_dict && PyDict_GetItemRef(module_dict, constants.perf_counter, &clock) < 0) return nullptr;
    if (!clock && PyDict_GetItemRef(constants.builtins_dict, constants.perf_counter, &clock) < 0)
        return nullptr;
    if (!clock) {
        // Reports the name the same way an unbound global would.
        PyErr_Format(PyExc_NameError, pyrt::text::NAME_NOT_DEFINED, constants.perf_counter);
        return nullptr;
    }
    // Owns the reference from GetItemRef and drops it after the call.
    Ref owned(clock);
    return PyObject_CallNoArgs(clock);
}

int as_double(PyObject *o, double *out) {
    const double v = PyFloat_AsDouble(o);
    // -1.0 is also a valid reading, so only a set exception marks failure.
    if (v == -1.0 && PyErr_Occurred()) return -1;
    *out = v;
    return 0;
}

int start_reading(double *start) {
    Ref reading(read_clock());
    // The start is held as a double from here on.
    return reading ? as_double(reading.get(), start) : -1;
}

// *total = total + (end reading - start), in Python float arithmetic as the readings come.
int add_interval(double start, double *total) {
    // The subtraction uses the end reading as returned, so any number type that perf_counter
    // returns takes part through its own operators.
    Ref end(read_clock());
    Ref start_obj(end ? PyFloat_FromDouble(start) : nullptr);
    // Example: start 10.5, end 10.75 gives an interval of 0.25; with a total of 1.0, the new total
    // is 1.25.
    Ref interval(start_obj ? PyNumber_Subtract(end.get(), start_obj.get()) : nullptr);
    Ref total_obj(interval ? PyFloat_FromDouble(*total) : nullptr);
    Ref sum(total_obj ? PyNumber_Add(total_obj.get(), interval.get()) : nullptr);
    // *total is written only when every step succeeds.
    return sum ? as_double(sum.get(), total) : -1;
}

// n_iters passes of `timed`, each after `untimed`; the summed seconds go to *total. Either step
// answers 0, or -1 with an exception, which ends the passes.
template <class Untimed, class Timed>
int time_passes(size_t n_iters, Untimed untimed, Timed timed, double *total) {
    *total = 0.0;
    // Zero passes leave *total at 0.0 and still succeed.
    for (size_t pass = 0; pass < n_iters; ++pass) {
        double start;
        // The untimed step runs before the start reading, so container clearing is never counted;
        // the short-circuit order also stops at the first failure.
        if (untimed() < 0 || start_reading(&start) < 0 || timed() < 0 || add_interval(start, total) < 0)
            return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The routines' native bodies: 0 with the seconds in *total, or -1 with an exception.

// n_iters insert passes, each into a container emptied untimed; afterwards *checksum is the sum of
// the payload words, whatever n_iters is.
template <class Empty, class Insert>
int set_passes(Self *self, Empty empty, Insert insert, const char *failure, uint64_t *checksum,
               double *total) {
    auto timed = [&] {
        const int status = insert(self);
        // A zero status is success for both insert_all_c and insert_all_py.
        if (status == 0) return 0;
        raise_insert_failure(status, failure);
        return -1;
    };
    // On failure *checksum keeps its previous value.
    if (time_passes(self->n_iters, empty, timed, total) < 0) return -1;
    *checksum = payload_sum(self);
    return 0;
}

int c_map_set_body(Self *self, double *total) {
    // A refused clear (the map is another process's) keeps its RuntimeError.
    return set_passes(
        self, [&] { return clear_c(self) == vorda::BYTEMAP_OK ? 0 : -1; }, insert_all_c, text::SET_FAILED,
        &self->c_checksum, total);
}

int py_map_set_body(Self *self, double *total) {
    return set_passes(
        self,
        [&] {
            // PyDict_Clear has no failure result, so this step always answers 0.
            PyDict_Clear(self->py_map);
            return 0;
        },
        insert_all_py, text::DICT_SET_FAILED, &self->py_checksum, total);
}

// One untimed fill, then n_iters lookup passes. lookup(i, &word) is false for a missing key; the
// words found are summed into *checksum over all passes (0 for no passes).
template <class Lookup>
int get_passes(Self *self, void (*fill)(Self *), Lookup lookup, const char *failure, uint64_t *checksum,
               double *total) {
    uint64_t sum = 0;
    // fill returns nothing, so its failure shows only as a pending exception.
    fill(self);
    if (PyErr_Occurred()) return -1;
    auto timed = [&] {
        // n_payloads is read at each pass.
        const size_t n = self->n_payloads;
        for (size_t i = 0; i < n; ++i) {
            uint64_t word = 0;
            if (!lookup(i, &word)) {
                raise_runtime(failure);
                return -1;
            }
            // Example: with n_iters 2 and payload words a and b, the sum is 2(a+b), wrapping
            // modulo 2^64.
            sum += word;
        }
        return 0;
    };
    // Lookups have no untimed step.
    if (time_passes(self->n_iters, [] { return 0; }, timed, total) < 0) return -1;
    *checksum = sum;
    return 0;
}

int c_map_get_body(Self *self, double *total) {
    vorda::slotwell_ex_header *map;
    // Resolves c_map through the registry; failure has already raised.
    if (slotwell::registry::header_of(self->c_map, &map) < 0) return -1;
    auto lookup = [self, map](size_t i, uint64_t *word) {
        const uint8_t *value = nullptr;
        uint64_t value_len = 0;
        // Any status other than OK, including a missing key, fails the pass.
        if (vorda::slotwell_ex_get_ptr(map, self->c_keys[i], 0, &value, &value_len) != vorda::BYTEMAP_OK)
            return false;
        // word starts at 0, so a value shorter than 8 bytes leaves the high bytes zero; only the
        // first 8 bytes are read.
        std::memcpy(word, value, value_len < sizeof *word ? value_len : sizeof *word);
        return true;
    };
    return get_passes(self, prepare_c_map, lookup, text::GET_FAILED, &self->c_checksum, total);
}

int py_map_get_body(Self *self, double *total) {
    auto lookup = [self](size_t i, uint64_t *word) {
        PyObject *found =
            self->c_keys[i] ? PyDict_GetItemString(self->py_map, self->c_keys[i]) : nullptr;  // borrowed
        *word = reinterpret_cast<uintptr_t>(found);
        return found != nullptr;
    };
    return get_passes(self, prepare_py_map, lookup, text::DICT_GET_FAILED, &self->py_checksum, total);
}

// The index order shared by routine_bodies, routine_names, constants.routines and run_test_body's
// slots.
enum Routine { C_MAP_SET, PY_MAP_SET, C_MAP_GET, PY_MAP_GET, ROUTINE_COUNT };

int (*const routine_bodies[ROUTINE_COUNT])(Self *, double *) = {c_map_set_body, py_map_set_body,
                                                                c_map_get_body, py_map_get_body};
const char *const routine_names[ROUTINE_COUNT] = {"c_map_set_routine", "py_map_set_routine",
                                                  "c_map_get_routine", "py_map_get_routine"};

// ---------------------------------------------------------------------------------------------
// Python-level methods and the table slots over them

const char *const no_names[] = {nullptr};
// Order matches v[0] and v[1] in toolkit_new.
const char *const init_names[] = {"n_iters", "n_payloads"};
const char *const seq_id_names[] = {"addr"};
// Bound in toolkit_new against constants.init_defaults.
const pyrt::Params init_params = {"__cinit__", init_names, 2, 0, nullptr};

template <int R>
PyObject *routine_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *unused[1];
    // No parameters beyond self; args[0] is self.
    if (pyrt::bind_function_args(func, args, nargs, kwnames, unused) < 0) return nullptr;
    double total;
    // The seconds become a Python float; a failed body returns null with its exception set.
    return routine_bodies[R](as_self(args[0]), &total) < 0 ? nullptr : PyFloat_FromDouble(total);
}

// Slots 4 to 7: the override's result as a double, else the native body.
template <int R>
double routine_slot(Self *self, int dispatch) {
    auto native = [self] {
        double total;
        // -1.0 alone does not mark failure; callers check PyErr_Occurred.
        return routine_bodies[R](self, &total) < 0 ? -1.0 : total;
    };
    // With dispatch off, the native body runs without looking for an override.
    if (!dispatch) return native();
    // Passes the interned name and routine_impl, the native method, together with -1.0 as the
    // error value, the native fallback and a caller for an override.
    return pyrt::dispatch_override(as_object(self), constants.routines[R], routine_impl<R>, -1.0, native,
                                   [](PyObject *override) {
                                       Ref result(PyObject_CallNoArgs(override));
                                       // An override's result goes through PyFloat_AsDouble; if
                                       // that conversion fails, it gives -1.0 with an exception.
                                       return result ? PyFloat_AsDouble(result.get()) : -1.0;
                                   });
}

int set_item(PyObject *dict, const char *key, PyObject *value) {
    // Takes ownership of value, so each caller's new reference is dropped on both paths; a null
    // value means its constructor already raised.
    Ref owned(value);
    return owned ? PyDict_SetItemString(dict, key, value) : -1;
}

PyObject *run_test_body(Self *self) {
    // Calls go through the instance's table, so the timed routines are the ones the table slots
    // reach.
    ByteMapPerformanceTestToolkitTable *table = self->table;
    double (*const slots[ROUTINE_COUNT])(Self *, int) = {table->c_map_set_routine, table->py_map_set_routine,
                                                         table->c_map_get_routine, table->py_map_get_routine};
    double seconds[ROUTINE_COUNT];
    for (int r = 0; r < ROUTINE_COUNT; ++r) {
        // Dispatch is on, so a subclass override of each routine is the one timed.
        seconds[r] = slots[r](self, 1);
        // A slot's double cannot signal failure by itself, so the pending exception is checked
        // after each.
        if (PyErr_Occurred()) return nullptr;
    }
    Ref result(PyDict_New());
    // The checksums are read after all four routines, so with native bodies they are the ones the
    // get passes left.
    if (!result || set_item(result.get(), "n_iters", PyLong_FromSize_t(self->n_iters)) < 0 ||
        set_item(result.get(), "n_payloads", PyLong_FromSize_t(self->n_payloads)) < 0 ||
        set_item(result.get(), "c_set", PyFloat_FromDouble(seconds[C_MAP_SET])) < 0 ||
        set_item(result.get(), "py_set", PyFloat_FromDouble(seconds[PY_MAP_SET])) < 0 ||
        set_item(result.get(), "c_get", PyFloat_FromDouble(seconds[C_MAP_GET])) < 0 ||
        set_item(result.get(), "py_get", PyFloat_FromDouble(seconds[PY_MAP_GET])) < 0 ||
        set_item(result.get(), "c_checksum", PyLong_FromUnsignedLongLong(self->c_checksum)) < 0 ||
        set_item(result.get(), "py_checksum", PyLong_FromUnsignedLongLong(self->py_checksum)) < 0)
        return nullptr;
    return result.release();
}

PyObject *run_test_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *unused[1];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, unused) < 0) return nullptr;
    // No parameters beyond self; args[0] is self.
    return run_test_body(as_self(args[0]));
}

// Native callers rely on a dict (or None), so an override's other results are refused.
PyObject *run_test_slot(Self *self, int dispatch) {
    if (!dispatch) return run_test_body(self);
    return pyrt::dispatch_override(
        as_object(self), constants.run_test, run_test_impl, nullptr, [self] { return run_test_body(self); },
        [](PyObject *override) -> PyObject * {
            Ref result(PyObject_CallNoArgs(override));
            // None passes through unchanged, like a dict.
            if (result && result.get() != Py_None && !PyDict_CheckExact(result.get())) {
                PyErr_Format(PyExc_TypeError, text::OVERRIDE_RESULT, "dict", Py_TYPE(result.get())->tp_name);
                return nullptr;
            }
            return result.release();
        });
}

PyObject *gen_seq_id_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    size_t addr;
    // addr must convert to size_t; otherwise the conversion's exception is returned.
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || pyrt::to_size_t(v[0], &addr) < 0)
        return nullptr;
    return PyLong_FromUnsignedLongLong(vorda::slotwell_gen_seq_id(addr));
}

// Slots 0 to 3 are the native helpers, with no Python counterpart.
ByteMapPerformanceTestToolkitTable toolkit_table = {
    .c_gen_keys = gen_keys,
    .c_gen_payloads = gen_payloads,
    .c_prepare_py_map = prepare_py_map,
    .c_prepare_c_map = prepare_c_map,
    .c_map_set_routine = routine_slot<C_MAP_SET>,
    .py_map_set_routine = routine_slot<PY_MAP_SET>,
    .c_map_get_routine = routine_slot<C_MAP_GET>,
    .py_map_get_routine = routine_slot<PY_MAP_GET>,
    .run_test = run_test_slot,
};

// Each method takes no parameters beyond self.
#define METHOD(NAME, IMPL, DOC)                                      \
    pyrt::FunctionSpec {                                             \
        .name = NAME, .qualname = nullptr, .doc = DOC, .impl = IMPL, \
        .params = {NAME, no_names, 0, 0, nullptr}, .is_method = true \
    }

const pyrt::FunctionSpec method_specs[] = {
    METHOD("c_map_set_routine", routine_impl<C_MAP_SET>, text::C_MAP_SET_DOC),
    METHOD("py_map_set_routine", routine_impl<PY_MAP_SET>, text::PY_MAP_SET_DOC),
    METHOD("c_map_get_routine", routine_impl<C_MAP_GET>, text::C_MAP_GET_DOC),
    METHOD("py_map_get_routine", routine_impl<PY_MAP_GET>, text::PY_MAP_GET_DOC),
    METHOD("run_test", run_test_impl, text::RUN_TEST_DOC),
};

#undef METHOD

// One required parameter; it is not a method, and add_static_method wraps it in staticmethod.
const pyrt::FunctionSpec gen_seq_id_spec = {.name = "gen_seq_id",
                                            .qualname = "ByteMapPerformanceTestToolkit.gen_seq_id",
                                            .doc = text::GEN_SEQ_ID_DOC,
                                            .impl = gen_seq_id_impl,
                                            .params = {"gen_seq_id", seq_id_names, 1, 1, nullptr},
                                            .is_method = false};

// ---------------------------------------------------------------------------------------------
// Type slots

PyObject *toolkit_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    // tp_alloc zero-fills, so the arrays and c_map start null for dealloc on an early failure.
    Ref obj(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    Self *self = as_self(obj.get());
    self->table = &toolkit_table;
    // None goes in first so every object field holds a reference before any step can fail and
    // dealloc runs.
    self->py_keys = Py_NewRef(Py_None);
    self->py_payloads = Py_NewRef(Py_None);
    self->py_map = Py_NewRef(Py_None);

    PyObject *v[2];
    size_t n_iters, n_payloads;
    if (pyrt::bind_tuple_args(init_params, args, kwds, constants.init_defaults, v) < 0 ||
        pyrt::to_size_t(v[0], &n_iters) < 0 || pyrt::to_size_t(v[1], &n_payloads) < 0)
        return nullptr;
    self->n_iters = n_iters;
    self->n_payloads = n_payloads;
    // Each allocation is tried only if the previous one succeeded.
    PyObject *keys = PyList_New(0), *payloads = keys ? PyList_New(0) : nullptr,
             *map = payloads ? PyDict_New() : nullptr;
    // Stored before the map check, so a later failure still frees them through dealloc.
    if (keys) Py_SETREF(self->py_keys, keys);
    if (payloads) Py_SETREF(self->py_payloads, payloads);
    // If keys or payloads failed, map is null too, so this one check covers all three.
    if (!map) return nullptr;
    Py_SETREF(self->py_map, map);

    // Initial capacity 0 and slot capacity SLOT_CAPACITY.
    vorda::slotwell_ex_header *const made =
        vorda::slotwell_ex_new(0, SLOT_CAPACITY, slotwell::default_schematic());
    self->c_map = made;
    if (!made) {
        raise_named(PyExc_MemoryError, self, text::MAP_ALLOC_FAILED);
        return nullptr;
    }
    // With no payloads, the arrays stay null and the loops over n_payloads never index them.
    if (n_payloads == 0) return obj.release();

    // calloc zeroes the arrays, so release_keys and release_payloads skip entries never filled.
    self->c_payloads = static_cast<uint64_t *>(std::calloc(n_payloads, sizeof *self->c_payloads));
    self->c_keys = self->c_payloads
                       ? static_cast<const char **>(std::calloc(n_payloads, sizeof *self->c_keys))
                       : nullptr;
    if (!self->c_keys) {
        std::free(self->c_payloads);
        self->c_payloads = nullptr;
        // Cleared before the free so the later dealloc does not release the map a second time.
        self->c_map = nullptr;
        vorda::slotwell_ex_free(made);
        raise_named(PyExc_MemoryError, self, text::BUFFERS_ALLOC_FAILED);
        return nullptr;
    }
    gen_keys(self);
    // gen_keys and gen_payloads signal failure only by the exception; dropping obj then runs
    // dealloc on what they filled.
    if (PyErr_Occurred()) return nullptr;
    gen_payloads(self);
    if (PyErr_Occurred()) return nullptr;
    return obj.release();
}

int toolkit_traverse(PyObject *op, visitproc visit, void *arg) {
    Self *self = as_self(op);
    // Not the type: the class is static, and a Python subclass's traverse visits its own.
    Py_VISIT(self->py_keys);
    Py_VISIT(self->py_payloads);
    Py_VISIT(self->py_map);
    return 0;
}

// The native arrays and c_map stay for the deallocator: routines of a live instance only meet
// None containers, which they refuse with their own errors.
int toolkit_clear(PyObject *op) {
    Self *self = as_self(op);
    Py_SETREF(self->py_keys, Py_NewRef(Py_None));
    Py_SETREF(self->py_payloads, Py_NewRef(Py_None));
    Py_SETREF(self->py_map, Py_NewRef(Py_None));
    return 0;
}

void toolkit_dealloc(PyObject *op) {
    // A finalizer that resurrects the object stops deallocation here.
    if (Py_TYPE(op)->tp_finalize && PyObject_CallFinalizerFromDealloc(op) < 0) return;  // resurrected
    PyObject_GC_UnTrack(op);
    Self *self = as_self(op);
    // Holds any exception already raised across the releases, which can run other code, and
    // restores it afterward.
    PyObject *pending = PyErr_GetRaisedException();
    // Releases each payload before its array is freed, since the loop reads the array.
    release_payloads(self);
    std::free(self->c_payloads);
    self->c_payloads = nullptr;
    release_keys(self);
    std::free(self->c_keys);
    self->c_keys = nullptr;
    // Postponed while the map's callbacks run, as a plain map's owned map is.
    slotwell::registry::release_map(slotwell::registry::address_of(self->c_map));
    self->c_map = nullptr;
    PyErr_SetRaisedException(pending);
    Py_CLEAR(self->py_keys);
    Py_CLEAR(self->py_payloads);
    Py_CLEAR(self->py_map);
    // A static base leaves the reference on a heap subclass to the subclass's own dealloc.
    Py_TYPE(op)->tp_free(op);
}

PyObject *get_size(PyObject *op, void *closure) {
    size_t value;
    Py_BEGIN_CRITICAL_SECTION(op);
    // closure carries the field's byte offset from field(), added to the object's address.
    value = *reinterpret_cast<size_t *>(reinterpret_cast<char *>(op) + reinterpret_cast<uintptr_t>(closure));
    Py_END_CRITICAL_SECTION();
    return PyLong_FromSize_t(value);
}

PyObject *get_object(PyObject *op, void *closure) {
    PyObject *value;
    Py_BEGIN_CRITICAL_SECTION(op);
    // A new reference is taken inside the critical section, so the returned object outlives a
    // concurrent replacement.
    value = Py_NewRef(
        *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(op) + reinterpret_cast<uintptr_t>(closure)));
    Py_END_CRITICAL_SECTION();
    return value;
}

// Encodes a byte offset as the closure pointer that get_size and get_object decode.
void *field(size_t offset) { return reinterpret_cast<void *>(static_cast<uintptr_t>(offset)); }

PyGetSetDef toolkit_getset[] = {
    {"n_iters", get_size, nullptr, nullptr, field(offsetof(Self, n_iters))},
    {"n_payloads", get_size, nullptr, nullptr, field(offsetof(Self, n_payloads))},
    {"py_keys", get_object, nullptr, nullptr, field(offsetof(Self, py_keys))},
    {"py_payloads", get_object, nullptr, nullptr, field(offsetof(Self, py_payloads))},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

// ---------------------------------------------------------------------------------------------
// The exec step's hooks

int build_constants() {
    // Already built by an earlier import: nothing is rebuilt.
    if (constants.init_defaults) return 0;
    // Built on a copy, so a failure part way leaves constants unchanged.
    auto made = constants;
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!builtins) return -1;
    // Keeps its own reference to the dict after the module Ref is dropped.
    made.builtins_dict = Py_NewRef(PyModule_GetDict(builtins.get()));
    if (!(made.perf_counter = PyUnicode_InternFromString("perf_counter")) ||
        !(made.run_test = PyUnicode_InternFromString("run_test")))
        return -1;
    for (int r = 0; r < ROUTINE_COUNT; ++r) {
        if (!(made.routines[r] = PyUnicode_InternFromString(routine_names[r]))) return -1;
    }
    // A tuple of two Py_ssize_t ints, the defaults for n_iters and n_payloads.
    if (!(made.init_defaults = Py_BuildValue("(nn)", static_cast<Py_ssize_t>(DEFAULT_SIZE),
                                             static_cast<Py_ssize_t>(DEFAULT_SIZE))))
        return -1;
    // All fields are committed at once, only after every one is made.
    constants = made;
    return 0;
}

int ready_toolkit(PyObject *module) {
    if (build_constants() < 0) return -1;
    PyTypeObject &t = slotwell::ByteMapPerformanceTestToolkitType;
    // BASETYPE permits the Python subclasses whose methods the slots dispatch to; HAVE_GC pairs
    // with toolkit_traverse and toolkit_clear.
    if (pyrt::ready_class(module, {.type = &t,
                                   .name = "vorda.bytemap.slotwell.ByteMapPerformanceTestToolkit",
                                   .basicsize = sizeof(Self),
                                   .dealloc = toolkit_dealloc,
                                   .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                   .traverse = toolkit_traverse,
                                   .clear = toolkit_clear,
                                   .getset = toolkit_getset,
                                   .base = &PyBaseObject_Type,
                                   .new_ = toolkit_new,
                                   .table = &toolkit_table}) < 0)
        return -1;
    // Defers reference counting of the type object where the interpreter supports it.
    PyUnstable_Object_EnableDeferredRefcount(reinterpret_cast<PyObject *>(&t));
    // The signature text shows both defaults as 1000.
    return pyrt::set_class_signature(&t, "n_iters=%zu, n_payloads=%zu", DEFAULT_SIZE, DEFAULT_SIZE);
}

int add_static_method(PyTypeObject *type, const pyrt::FunctionSpec &spec) {
    // The function takes the type's __module__ as its own.
    Ref module_name(PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__module__"));
    Ref func(module_name ? pyrt::new_function(&spec, module_name.get(), nullptr, nullptr, nullptr) : nullptr);
    Ref method(func ? PyStaticMethod_New(func.get()) : nullptr);
    if (!method) return -1;
    PyUnstable_Object_EnableDeferredRefcount(func.get());
    // Sets the staticmethod wrapper, not the bare function, so gen_seq_id takes no self.
    return pyrt::set_type_attr(type, spec.name, method.get());
}

int add_toolkit_methods(PyObject *) {
    PyTypeObject *type = &slotwell::ByteMapPerformanceTestToolkitType;
    for (const pyrt::FunctionSpec &spec : method_specs) {
        if (pyrt::add_method(type, &spec) < 0) return -1;
    }
    Ref dict(PyType_GetDict(type));
    if (!dict) return -1;
    for (const pyrt::FunctionSpec &spec : method_specs) {
        // Looks each method up again in the type dict to reach the function object installed; a
        // missing name is skipped.
        PyObject *func = PyDict_GetItemString(dict.get(), spec.name);  // borrowed
        if (func) PyUnstable_Object_EnableDeferredRefcount(func);
    }
    return add_static_method(type, gen_seq_id_spec);
}

}  // namespace

namespace slotwell {
// Pairs readying the type with installing its methods, for the module's exec step.
ClassSteps performance_test_toolkit_steps() { return {ready_toolkit, add_toolkit_methods}; }
}  // namespace slotwell

namespace slotwell {
// Only the header is set here; ready_toolkit fills the rest through pyrt::ready_class.
PyTypeObject ByteMapPerformanceTestToolkitType = {PyVarObject_HEAD_INIT(nullptr, 0)};
}  // namespace slotwell
