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
    // An activation that fails leaves the context as it found it, inactive: __enter__ raised, so
    // no __exit__ follows to undo anything it left applied. The base applies nothing itself; a
    // subclass that fails after calling the base's c_activate calls the base's c_deactivate.
    void (*c_activate)(EnvConfigContextObject *self);
    void (*c_deactivate)(EnvConfigContextObject *self);
};

struct EnvConfigContextObject {
    PyObject_HEAD
    EnvConfigContextTable *table;
    PyObject *overrides;     // dict: override name -> value
    PyObject *saved_values;  // dict: key -> value saved at activation
};

// __init__(overrides=None, **kwargs) as this class and its subclasses take it (pyrt::InitSpec).
inline constexpr const char *ENV_CONFIG_INIT_NAMES[] = {"overrides"};
inline constexpr pyrt::Params ENV_CONFIG_INIT_PARAMS = {"__init__", ENV_CONFIG_INIT_NAMES, 1, 0, "kwargs"};

// The bound `overrides`: the dict, or None when it was left out or passed as None (borrowed);
// nullptr with TypeError for anything but an exact dict.
inline PyObject *env_config_overrides(PyObject *bound) {
    PyObject *overrides = bound ? bound : Py_None;
    return pyrt::check_exact_type(overrides, &PyDict_Type, "overrides", true) < 0 ? nullptr : overrides;
}

#ifdef Py_GIL_DISABLED
static_assert(sizeof(EnvConfigContextObject) == 56);
#endif
