// rtprobe: a test-only module that exposes the extension runtime's paths to the Python tests.
//
//     bind(a, b=None, c=None, **kwargs) -> (a, b, c, kwargs)     argument binding with **kwargs
//     strict(a, b) -> (a, b)                                      exact count, no extra keywords
//     bind_tuple(args, kwargs) -> like bind(*args, **kwargs)      binding from a tuple and a dict
//     to_size_t(x), to_uint64(x)                                  unsigned conversions
//     exact_str(x), exact_dict_or_none(x)                         exact-type checks
//     dict_instance_or_none(x)                                    the check that admits subclasses
//     warn_version(major, minor)                                  the version warning
//     import_type(module, cls, size), import_variable(module, name, signature) -> address,
//     method_table(type) -> address
//     class Probe: echo(self, x, y=1), describe(self); dispatch(obj) calls describe natively
//     plain_method(self, x) -> (self, x)                          binds like a Python function
//     count(source, n, fail_at) -> generator of 0..n-1 over source, ValueError at fail_at;
//     releases() -> how many count generators have released their state
//
// Its exec step fails on request: VORDA_RTPROBE_FAIL=exception raises ValueError, =silent fails
// without an exception.
#include <cstdlib>
#include <cstring>

#include "pyrt/pyrt.h"

using pyrt::Ref;

namespace {

int PROBE_VALUE = 42;

// Builds a new tuple from n slots and puts None in any slot that is still null, which is how an
// unbound optional parameter shows up. When extra is given it becomes one more item at the end, so
// values {1, null, null} with extra {} give (1, None, None, {}).
PyObject *tuple_of(PyObject **values, Py_ssize_t n, PyObject *extra = nullptr) {
    Ref t(PyTuple_New(n + (extra ? 1 : 0)));
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(t.get(), i, Py_NewRef(values[i] ? values[i] : Py_None));
    if (extra) PyTuple_SET_ITEM(t.get(), n, Py_NewRef(extra));
    // Ownership passes to the caller here; without release the Ref would drop the tuple when the
    // function returns.
    return t.release();
}

// Binds a, b and c as the bind entry in functions declares them, with extra keywords gathered into
// kwargs, so bind(1, z=2) gives (1, None, None, {'z': 2}) once the defaults set in probe_body
// apply.
PyObject *bind_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *values[3];
    PyObject *kwargs = nullptr;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, values, &kwargs) < 0) return nullptr;
    // kwargs is held in a Ref so that it is released after tuple_of has taken its own reference;
    // if it stays null the result has only three items.
    Ref kw(kwargs);
    return tuple_of(values, 3, kw.get());
}

// bind's parameters, bound from a tuple and a dict as tp_new and tp_init receive them.
PyObject *bind_tuple_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Receives the two bound arguments, args and kwargs, as borrowed references.
    PyObject *call[2];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, call) < 0) return nullptr;
    // Wrong types are rejected here with TypeError, so bind_tuple_args is only reached with a
    // tuple and a dict.
    if (!PyTuple_Check(call[0]) || !PyDict_Check(call[1])) {
        PyErr_SetString(PyExc_TypeError, "a tuple and a dict are required");
        return nullptr;
    }
    static const char *const names[] = {"a", "b", "c"};
    // Repeats bind's declaration: three names, one required, extra keywords under "kwargs". This
    // lets bind_tuple((1,), {'z': 2}) be compared against bind(1, z=2).
    static const pyrt::Params params = {"bind", names, 3, 1, "kwargs"};
    PyObject *values[3];
    PyObject *kwargs = nullptr;
    if (pyrt::bind_tuple_args(params, call[0], call[1], nullptr, values, &kwargs) < 0) return nullptr;
    Ref kw(kwargs);
    return tuple_of(values, 3, kw.get());
}

// Binds exactly two parameters and accepts no extra keywords. plain_method reuses it with the
// names self and x.
PyObject *strict_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *values[2];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, values) < 0) return nullptr;
    return tuple_of(values, 2);
}

// Returns the single bound argument as a borrowed reference, or null on a binding error. Callers
// that hand the argument back to Python take a new reference first.
PyObject *one_arg(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *value;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, &value) < 0) return nullptr;
    return value;  // borrowed
}

// Converts with pyrt::to_size_t, so the tests see which values it accepts and which errors it
// raises. A binding failure leaves x null and stops before any conversion.
PyObject *to_size_t_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *x = one_arg(func, args, nargs, kwnames);
    size_t v;
    if (!x || pyrt::to_size_t(x, &v) < 0) return nullptr;
    return PyLong_FromSize_t(v);
}

PyObject *to_uint64_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *x = one_arg(func, args, nargs, kwnames);
    uint64_t v;
    if (!x || pyrt::to_uint64(x, &v) < 0) return nullptr;
    return PyLong_FromUnsignedLongLong(v);
}

PyObject *exact_str_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *x = one_arg(func, args, nargs, kwnames);
    // The two exact checks differ only in their last flag: the str check passes false and the dict
    // check passes true.
    if (!x || pyrt::check_exact_type(x, &PyUnicode_Type, "x", false) < 0) return nullptr;
    return Py_NewRef(x);
}

PyObject *exact_dict_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *x = one_arg(func, args, nargs, kwnames);
    if (!x || pyrt::check_exact_type(x, &PyDict_Type, "x", true) < 0) return nullptr;
    return Py_NewRef(x);
}

PyObject *dict_instance_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *x = one_arg(func, args, nargs, kwnames);
    // Uses check_instance_type, unlike exact_dict_impl, so dict subclasses get through.
    if (!x || pyrt::check_instance_type(x, &PyDict_Type, "x", true) < 0) return nullptr;
    return Py_NewRef(x);
}

PyObject *warn_version_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    // PyLong_AsInt returns -1 both on error and for the real value -1. A single PyErr_Occurred
    // check after both calls catches a failure in either one.
    int major = PyLong_AsInt(v[0]), minor = PyLong_AsInt(v[1]);
    if (PyErr_Occurred() || pyrt::warn_version_mismatch("rtprobe", major, minor) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *import_type_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[3];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    // Each conversion runs only after the one before it succeeded, so a pending exception is never
    // overwritten. Any failure ends with the error pending and is caught by the check below.
    const char *module = PyUnicode_AsUTF8(v[0]), *cls = module ? PyUnicode_AsUTF8(v[1]) : nullptr;
    Py_ssize_t size = cls ? PyLong_AsSsize_t(v[2]) : -1;
    if (PyErr_Occurred()) return nullptr;
    // The type pointer is returned as a Python object as it comes; a null result passes on as
    // failure.
    return reinterpret_cast<PyObject *>(pyrt::import_type(module, cls, size));
}

PyObject *import_variable_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[3];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    const char *module = PyUnicode_AsUTF8(v[0]);
    const char *name = module ? PyUnicode_AsUTF8(v[1]) : nullptr;
    // The same chaining applies here, so a null sig covers a failure at any of the three
    // conversions.
    const char *sig = name ? PyUnicode_AsUTF8(v[2]) : nullptr;
    void *address = nullptr;
    if (!sig || pyrt::import_variable(module, name, &address, sig) < 0) return nullptr;
    // The address comes back as an integer, so tests can compare it with the one exported for
    // PROBE_VALUE.
    return PyLong_FromVoidPtr(address);
}

PyObject *method_table_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *type = one_arg(func, args, nargs, kwnames);
    if (!type) return nullptr;
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "a type is required");
        return nullptr;
    }
    // A null table is passed back as failure; otherwise the pointer is returned as an integer for
    // comparison.
    void *table = pyrt::method_table(reinterpret_cast<PyTypeObject *>(type));
    return table ? PyLong_FromVoidPtr(table) : nullptr;
}

// class Probe with one native-callable method that Python subclasses may override.
struct ProbeObject {
    // ready_class receives sizeof of this struct as basicsize, so every instance carries the table
    // pointer after the object header.
    PyObject_HEAD
    void *table;
};
// Only the header is initialised here; ready_class in probe_body fills in the rest before any
// instance can exist.
PyTypeObject ProbeType = {PyVarObject_HEAD_INIT(nullptr, 0)};
// Interned in probe_body and used as the attribute name that find_override looks up.
PyObject *describe_name = nullptr;

// echo is a method, so args[0] is self, and v holds x and y. Its y default comes from the (1,)
// tuple passed to add_method, so p.echo(5) returns (p, 5, 1).
PyObject *echo_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    return Py_BuildValue("(OOO)", args[0], v[0], v[1]);
}

// Declared ahead because describe_native passes describe_impl to find_override.
PyObject *describe_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Asks find_override whether self's type replaces describe, passing describe_impl as the native
// version. If there is an override it is called; otherwise the result is "native". A subclass
// whose describe returns "py" makes dispatch return "py".
PyObject *describe_native(PyObject *self) {
    Ref override(pyrt::find_override(self, describe_name, describe_impl));
    if (override) return PyObject_CallNoArgs(override.get());
    // A null from find_override means either no override or an error, and the pending exception
    // tells the two apart.
    if (PyErr_Occurred()) return nullptr;
    return PyUnicode_FromString("native");
}

PyObject *describe_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Binding runs with no output slots because describe declares no parameters besides self.
    if (pyrt::bind_function_args(func, args, nargs, kwnames, nullptr) < 0) return nullptr;
    return PyUnicode_FromString("native");
}

PyObject *dispatch_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *obj = one_arg(func, args, nargs, kwnames);
    if (!obj) return nullptr;
    // PyObject_TypeCheck admits subclasses, which is what lets Python overrides reach
    // describe_native.
    if (!PyObject_TypeCheck(obj, &ProbeType)) {
        PyErr_SetString(PyExc_TypeError, "a Probe is required");
        return nullptr;
    }
    return describe_native(obj);
}

// A native generator whose state is a counter; its releases are counted to show they happen once.
struct CountState {
    // next is the value to yield next, n is the stop value, and fail_at is the value at which
    // ValueError is raised instead.
    long next, n, fail_at;
};
// Incremented only by count_release and read by releases().
long count_releases = 0;

// Yields next and then advances it. The fail_at test comes before the end test, so n=3, fail_at=1
// yields 0 and then raises. fail_at=3 raises in place of stopping, and a fail_at that is never
// reached never fails. At the end it returns null without an exception.
PyObject *count_step(pyrt::GeneratorObject *gen) {
    CountState &s = pyrt::generator_state<CountState>(gen);
    if (s.next == s.fail_at) {
        PyErr_SetString(PyExc_ValueError, "count failed");
        return nullptr;
    }
    return s.next < s.n ? PyLong_FromLong(s.next++) : nullptr;
}

// Counts one release per call, so tests can compare releases() before and after a generator
// finishes or is dropped.
void count_release(pyrt::GeneratorObject *) { ++count_releases; }

const pyrt::GeneratorSpec count_spec = {"count", "probe.count", count_step, count_release};

PyObject *count_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[3];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    // PyLong_AsLong also returns -1 on error, hence the PyErr_Occurred check after both calls.
    long n = PyLong_AsLong(v[1]);
    long fail_at = PyLong_AsLong(v[2]);
    if (PyErr_Occurred()) return nullptr;
    PyObject *gen = pyrt::new_generator(&count_spec, v[0]);
    // State is written only when new_generator succeeded, and before the generator is returned, so
    // count_step never sees it unset.
    if (gen)
        pyrt::generator_state<CountState>(reinterpret_cast<pyrt::GeneratorObject *>(gen)) = {0, n, fail_at};
    return gen;
}

PyObject *releases_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (pyrt::bind_function_args(func, args, nargs, kwnames, nullptr) < 0) return nullptr;
    return PyLong_FromLong(count_releases);
}

// Each array's length must match the COUNT given with it in FN. none holds a single null entry and
// is used with a count of zero.
const char *const a_bc[] = {"a", "b", "c"};
const char *const ab[] = {"a", "b"};
const char *const x_only[] = {"x"};
const char *const args_kwargs[] = {"args", "kwargs"};
const char *const major_minor[] = {"major", "minor"};
const char *const import_type_names[] = {"module", "cls", "size"};
const char *const import_variable_names[] = {"module", "name", "signature"};
const char *const type_only[] = {"type"};
const char *const obj_only[] = {"obj"};
const char *const xy[] = {"x", "y"};
const char *const none[] = {nullptr};
const char *const self_x[] = {"self", "x"};
const char *const count_names[] = {"source", "n", "fail_at"};

// Uses NAME both as the function name and as the name in its params. Every function built with it
// is a plain function, not a method.
#define FN(NAME, IMPL, NAMES, COUNT, REQUIRED, KW, DOC)                  \
    pyrt::FunctionSpec {                                                 \
        .name = NAME, .qualname = nullptr, .doc = DOC, .impl = IMPL,     \
        .params = {NAME, NAMES, COUNT, REQUIRED, KW}, .is_method = false \
    }

// probe_body turns each entry into a module attribute of the same name. plain_method is written
// out in full because it sets binds, which by the header makes it bind self like a Python function
// while reusing strict_impl.
const pyrt::FunctionSpec functions[] = {
    FN("bind", bind_impl, a_bc, 3, 1, "kwargs", "bind(a, b=None, c=None, **kwargs)"),
    FN("strict", strict_impl, ab, 2, 2, nullptr, nullptr),
    FN("bind_tuple", bind_tuple_impl, args_kwargs, 2, 2, nullptr, nullptr),
    FN("to_size_t", to_size_t_impl, x_only, 1, 1, nullptr, nullptr),
    FN("to_uint64", to_uint64_impl, x_only, 1, 1, nullptr, nullptr),
    FN("exact_str", exact_str_impl, x_only, 1, 1, nullptr, nullptr),
    FN("exact_dict_or_none", exact_dict_impl, x_only, 1, 1, nullptr, nullptr),
    FN("dict_instance_or_none", dict_instance_impl, x_only, 1, 1, nullptr, nullptr),
    FN("warn_version", warn_version_impl, major_minor, 2, 2, nullptr, nullptr),
    FN("import_type", import_type_impl, import_type_names, 3, 3, nullptr, nullptr),
    FN("import_variable", import_variable_impl, import_variable_names, 3, 3, nullptr, nullptr),
    FN("method_table", method_table_impl, type_only, 1, 1, nullptr, nullptr),
    FN("dispatch", dispatch_impl, obj_only, 1, 1, nullptr, nullptr),
    FN("count", count_impl, count_names, 3, 3, nullptr, nullptr),
    FN("releases", releases_impl, none, 0, 0, nullptr, nullptr),
    {.name = "plain_method",
     .qualname = nullptr,
     .doc = nullptr,
     .impl = strict_impl,
     .params = {"plain_method", self_x, 2, 2, nullptr},
     .is_method = false,
     .binds = true},
};

// self is not listed among the names because is_method is set. Only x is required, and y's default
// is supplied in add_method.
const pyrt::FunctionSpec echo_spec = {.name = "echo",
                                      .qualname = nullptr,
                                      .doc = "echo(self, x, y=1)",
                                      .impl = echo_impl,
                                      .params = {"echo", xy, 2, 1, nullptr},
                                      .is_method = true};
const pyrt::FunctionSpec describe_spec = {.name = "describe",
                                          .qualname = nullptr,
                                          .doc = nullptr,
                                          .impl = describe_impl,
                                          .params = {"describe", none, 0, 0, nullptr},
                                          .is_method = true};

// Runs as the module's exec step. The Probe class must be readied before methods are added to it,
// and describe_name must be set before dispatch can run.
int probe_body(PyObject *module) {
    const char *fail = std::getenv("VORDA_RTPROBE_FAIL");
    if (fail && std::strcmp(fail, "exception") == 0) {
        PyErr_SetString(PyExc_ValueError, "probe failure");
        return -1;
    }
    // Returns failure with no exception set, so tests can see how the runtime handles a silent
    // exec failure.
    if (fail && std::strcmp(fail, "silent") == 0) return -1;

    if (pyrt::export_variable(module, "PROBE_VALUE", &PROBE_VALUE, "int *") < 0) return -1;
    Ref module_name(PyUnicode_FromString("rtprobe"));
    if (!module_name) return -1;
    for (const auto &spec : functions) {
        Ref defaults;
        // Only bind declares extra keywords, and its two None defaults fill b and c, its two
        // optional parameters.
        if (spec.params.var_keywords) defaults = Ref(Py_BuildValue("(OO)", Py_None, Py_None));
        // Only bind gets annotations, {'a': 'int'}; every other entry passes null.
        Ref annotations(std::strcmp(spec.name, "bind") == 0 ? Py_BuildValue("{ss}", "a", "int") : nullptr);
        Ref f(pyrt::new_function(&spec, module_name.get(), defaults.get(), annotations.get(), nullptr));
        // PyModule_AddObjectRef does not steal the reference, so f still releases its own
        // reference.
        if (!f || PyModule_AddObjectRef(module, spec.name, f.get()) < 0) return -1;
    }
    if (!(describe_name = PyUnicode_InternFromString("describe"))) return -1;
    // Static so the address given as the class table stays valid after probe_body returns.
    static int probe_table = 0;
    if (pyrt::ready_class(module, {.type = &ProbeType,
                                   .name = "rtprobe.Probe",
                                   .basicsize = sizeof(ProbeObject),
                                   .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                                   .new_ = PyType_GenericNew,
                                   .table = &probe_table,
                                   .pickling = "Probe objects cannot be pickled"}) < 0)
        return -1;
    // The (1,) tuple is the defaults for echo, supplying y.
    Ref one(Py_BuildValue("(i)", 1));
    if (!one || pyrt::add_method(&ProbeType, &echo_spec, one.get()) < 0) return -1;
    // describe is added last, and its status becomes the exec step's result.
    return pyrt::add_method(&ProbeType, &describe_spec);
}

}  // namespace

PYRT_MODULE(rtprobe, "rtprobe", "Test-only module of the extension runtime.", probe_body)
