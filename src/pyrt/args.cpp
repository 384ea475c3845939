// Argument binding on vectorcall, integer conversions and exact-type checks.
#include "pyrt/pyrt.h"

#include <vector>

namespace pyrt {
namespace {

// Linear scan of the parameter names, comparing the str key with each UTF-8 name. It returns the
// first matching index, or -1 when no name matches; bind_args then files the keyword under
// **kwargs or refuses it as unexpected.
Py_ssize_t find_param(const Params &params, PyObject *key) {
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        if (PyUnicode_EqualToUTF8(key, params.names[i])) return i;
    }
    return -1;
}

// Negative values and objects without integer conversion are refused the same way for every
// unsigned native type; only the type name in the message differs.
PyObject *as_nonnegative_int(PyObject *o, const char *type_name) {
    // Whichever branch fills n, the result leaves through release(), so the caller always owns
    // what it gets and wraps it in a Ref of its own.
    Ref n;
    if (PyLong_Check(o)) {
        n = Ref::borrow(o);
    } else if (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_index) {
        n = Ref(PyNumber_Index(o));
        if (!n) return nullptr;
    } else {
        // An object that is neither an int nor convertible to one is refused with a TypeError
        // before any sign is looked at.
        PyErr_SetString(PyExc_TypeError, text::INTEGER_REQUIRED);
        return nullptr;
    }
    // Only the sign is tested here. The range against the target type is left to the caller's
    // conversion, so 2**70 passes this check and then fails in PyLong_AsSize_t.
    int sign = 0;
    if (PyLong_GetSign(n.get(), &sign) < 0) return nullptr;
    if (sign < 0) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", type_name);
        return nullptr;
    }
    return n.release();
}

}  // namespace

// Formats the positional-count TypeError. For example, with min 1, max 3 and 5 given, the text is
// "f() takes at most 3 positional arguments (5 given)". With 0 given, it is "at least 1 positional
// argument (0 given)". When exact is set, the text always says "exactly min".
void raise_arg_count(const char *func_name, bool exact, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given) {
    const char *how = exact ? "exactly" : given < min ? "at least" : "at most";
    // The count shown is min when exact or when too few were given, and max when too many were
    // given.
    Py_ssize_t count = exact || given < min ? min : max;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func_name,
                 how, count, count == 1 ? "" : "s", given);
}

namespace {

// Positional arguments only, and no **kwargs to collect: the common call, without the keyword
// walk. Same results and errors as the general path.
int bind_positional(const Params &params, PyObject *const *args, Py_ssize_t nargs, PyObject *defaults,
                    PyObject **values) {
    // Defaults cover the trailing parameters. With count 4 and 2 defaults, first_default is 2, so
    // parameter 3 takes defaults[1].
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    const Py_ssize_t first_default = params.count - ndefaults;
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        // The order matters: a passed value wins over a default, and a default wins over the
        // missing-argument error.
        if (i < nargs) {
            values[i] = args[i];
        } else if (i >= first_default) {
            values[i] = PyTuple_GET_ITEM(defaults, i - first_default);
        } else if (i < params.required) {
            // This is reached only with nargs < required, so the message reads "exactly" or "at
            // least" and never "at most".
            raise_arg_count(params.func_name, params.required == params.count, params.required, params.count,
                            nargs);
            return -1;
        } else {
            // An optional parameter with neither a value nor a default is left as nullptr, so
            // callers must treat a null slot as "not given".
            values[i] = nullptr;
        }
    }
    return 0;
}

}  // namespace

// values must hold params.count entries. On success each entry is a borrowed pointer into args or
// defaults, or nullptr. *kwargs gets a new dict only when var_keywords is set, and otherwise
// nullptr.
int bind_args(const Params &params, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
              PyObject *defaults, PyObject **values, PyObject **kwargs) {
    const bool exact = params.required == params.count;
    // Surplus positionals are refused before any keyword is examined.
    if (nargs > params.count) {
        raise_arg_count(params.func_name, exact, params.required, params.count, nargs);
        return -1;
    }
    // The common call has no keywords and no **kwargs to collect, so it skips the keyword walk
    // entirely.
    if (kwnames == nullptr && !params.var_keywords) [[likely]] {
        if (kwargs) *kwargs = nullptr;
        return bind_positional(params, args, nargs, defaults, values);
    }
    // Positional slots are filled first so that a keyword naming one of them is caught below as a
    // duplicate.
    for (Py_ssize_t i = 0; i < params.count; ++i) values[i] = i < nargs ? args[i] : nullptr;

    // extra exists only when **kwargs is accepted; without it, unknown keywords are errors.
    Ref extra;
    if (params.var_keywords) {
        extra = Ref(PyDict_New());
        if (!extra) return -1;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in args, in the same order as kwnames.
        PyObject *value = args[nargs + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", params.func_name);
            return -1;
        }
        Py_ssize_t i = find_param(params, key);
        if (i >= 0) {
            // A slot already filled by a positional or an earlier keyword is refused. For example,
            // f(1, a=2) fails when a is parameter 0.
            if (values[i]) {
                PyErr_Format(PyExc_TypeError, text::MULTIPLE_VALUES, params.func_name, key);
                return -1;
            }
            values[i] = value;
        } else if (extra) {
            if (PyDict_SetItem(extra.get(), key, value) < 0) return -1;
        } else {
            PyErr_Format(PyExc_TypeError, text::UNEXPECTED_KEYWORD, params.func_name, key);
            return -1;
        }
    }

    // Slots still empty after the keywords take their defaults. A missing required slot reports
    // the positional count: with 2 required of 2, f(b=1) gives "takes exactly 2 positional
    // arguments (0 given)".
    Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    Py_ssize_t first_default = params.count - ndefaults;
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        if (values[i]) continue;
        if (i >= first_default) {
            values[i] = PyTuple_GET_ITEM(defaults, i - first_default);
        } else if (i < params.required) {
            raise_arg_count(params.func_name, exact, params.required, params.count, nargs);
            return -1;
        }
    }
    // On every error return above, extra is dropped by its Ref, and *kwargs is written only on
    // success.
    if (kwargs) *kwargs = extra.release();
    return 0;
}

int bind_tuple_args(const Params &params, PyObject *args, PyObject *kwds, PyObject *defaults,
                    PyObject **values, PyObject **kwargs) {
    // The vectorcall layout: positional values, then keyword values in the order of kwnames.
    // Every value stays borrowed from args or kwds, which outlive the call.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    // kwnames stays null when kwds is null or empty, which lets bind_args take its positional-only
    // path.
    Ref kwnames(nkw ? PyTuple_New(nkw) : nullptr);
    if (nkw && !kwnames) return -1;
    std::vector<PyObject *> stack(nargs + nkw);
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    PyObject *key, *value;
    Py_ssize_t pos = 0, k = 0;
    // The nkw test keeps PyDict_Next from ever being called with a null kwds. Each key gets a new
    // reference owned by the kwnames tuple.
    while (nkw && PyDict_Next(kwds, &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
        stack[nargs + k++] = value;
    }
    return bind_args(params, stack.data(), nargs, kwnames.get(), defaults, values, kwargs);
}

int to_size_t(PyObject *o, size_t *out) {
    // An exact int converts directly: the interpreter's own refusals of a negative or too large
    // value carry the same texts as the general path's.
    if (PyLong_CheckExact(o)) [[likely]] {
        // PyLong_AsSize_t returns (size_t)-1 with an exception set for negative or too-large
        // values. The PyErr_Occurred check keeps SIZE_MAX, a real value, from being taken as a
        // failure.
        const size_t v = PyLong_AsSize_t(o);
        if (v == static_cast<size_t>(-1) && PyErr_Occurred()) return -1;
        *out = v;
        return 0;
    }
    // int subclasses, bool and objects with __index__ go through the general path.
    Ref n(as_nonnegative_int(o, "size_t"));
    if (!n) return -1;
    size_t v = PyLong_AsSize_t(n.get());
    if (v == static_cast<size_t>(-1) && PyErr_Occurred()) return -1;
    *out = v;
    return 0;
}

// Every object, even an exact int, goes through as_nonnegative_int, so negatives always get the
// "can't convert negative value to uint64_t" text.
int to_uint64(PyObject *o, uint64_t *out) {
    Ref n(as_nonnegative_int(o, "uint64_t"));
    if (!n) return -1;
    unsigned long long v = PyLong_AsUnsignedLongLong(n.get());
    // The same sentinel check as above: ULLONG_MAX itself is a valid result.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
    *out = v;
    return 0;
}

namespace {

// Always returns -1, so checkers can return its result directly.
int refuse_arg_type(PyObject *o, PyTypeObject *type, const char *param) {
    PyErr_Format(PyExc_TypeError, text::INCORRECT_TYPE, param, type->tp_name, Py_TYPE(o)->tp_name);
    return -1;
}

}  // namespace

// Only the exact type is accepted, and subclasses are refused. None passes only when none_ok is
// set.
int check_exact_type(PyObject *o, PyTypeObject *type, const char *param, bool none_ok) {
    if (Py_IS_TYPE(o, type) || (none_ok && o == Py_None)) return 0;
    return refuse_arg_type(o, type, param);
}

// Unlike check_exact_type, instances of subclasses pass here through PyObject_TypeCheck.
int check_instance_type(PyObject *o, PyTypeObject *type, const char *param, bool none_ok) {
    if (PyObject_TypeCheck(o, type) || (none_ok && o == Py_None)) return 0;
    return refuse_arg_type(o, type, param);
}

}  // namespace pyrt
