// vorda.ambit: EnvConfigContext, the base of configuration contexts.
//
//     class EnvConfigContext:
//         def __init__(self, overrides=None, **kwargs):
//             self.overrides = {**(overrides or {}), **kwargs}
//             self.saved_values = {}
//         def __enter__(self):  self.c_activate();   return self
//         def __exit__(self, *exc):  self.c_deactivate()
//         def __or__(self, other):    # also reached as x | ctx for any x
//             return type(self)(**(self.overrides | other.overrides))
//
// c_activate and c_deactivate are slots 0 and 1 of the native method table and are always
// called through the object's own table, so a subclass's versions run.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pyrt/pyrt.h"

struct EnvConfigContextObject;

struct EnvConfigContextTable {
    // Both report failure as a pending Python exception, which the caller tests after the call.
    void (*c_activate)(EnvConfigContextObject *self);
    void (*c_deactivate)(EnvConfigContextObject *self);
};

struct EnvConfigContextObject {
    PyObject_HEAD
    EnvConfigContextTable *table;
    PyObject *overrides;     // dict: override name -> value
    PyObject *saved_values;  // dict: key -> value saved at activation
};

// Binds __init__(overrides=None, **kwargs) as this class and its subclasses take it: *overrides
// receives the dict or None (borrowed), *kwargs a new dict of the other keywords. 0 or -1.
inline int bind_env_config_init(PyObject *args, PyObject *kwds, PyObject **overrides, PyObject **kwargs) {
    static const char *const names[] = {"overrides"};
    static const pyrt::Params params = {"__init__", names, 1, 0, "kwargs"};
    *overrides = nullptr;
    if (pyrt::bind_tuple_args(params, args, kwds, nullptr, overrides, kwargs) < 0) return -1;
    if (!*overrides) *overrides = Py_None;
    if (pyrt::check_exact_type(*overrides, &PyDict_Type, "overrides", true) < 0) {
        Py_CLEAR(*kwargs);
        return -1;
    }
    return 0;
}

#ifdef Py_GIL_DISABLED
static_assert(sizeof(EnvConfigContextObject) == 56);
#endif
