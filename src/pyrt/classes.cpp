// Classes made like class statements, the pickling refusal, and Python-level override lookup.
#include "pyrt/pyrt.h"

namespace pyrt {
namespace {

// The most derived metaclass of the bases, as the class statement picks it.
PyTypeObject *metaclass_of(PyObject *bases) {
    PyTypeObject *winner = &PyType_Type;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject *meta = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, meta)) continue;
        if (PyType_IsSubtype(meta, winner)) {
            winner = meta;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return winner;
}

PyObject *refuse(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *values[1];
    if (bind_function_args(func, args, nargs, kwnames, values) < 0) return nullptr;
    PyErr_SetObject(PyExc_TypeError, function_context(func));
    return nullptr;
}

const char *const no_params[] = {nullptr};
const char *const state_params[] = {"state"};
const FunctionSpec reduce_spec = {
    .name = "__reduce__", .qualname = nullptr, .doc = nullptr, .impl = refuse,
    .params = {"__reduce__", no_params, 0, 0, nullptr}, .is_method = true};
const FunctionSpec setstate_spec = {
    .name = "__setstate__", .qualname = nullptr, .doc = nullptr, .impl = refuse,
    .params = {"__setstate__", state_params, 1, 1, nullptr}, .is_method = true};

}  // namespace

PyObject *build_class(const char *name, const char *qualname, PyObject *module_name,
                      PyObject *bases, PyObject *namespace_dict, const char *doc) {
    PyTypeObject *meta = metaclass_of(bases);
    if (!meta) return nullptr;
    PyObject *meta_obj = reinterpret_cast<PyObject *>(meta);
    Ref name_obj(PyUnicode_FromString(name));
    if (!name_obj) return nullptr;
    Ref ns(PyObject_CallMethod(meta_obj, "__prepare__", "OO", name_obj.get(), bases));
    if (!ns) return nullptr;
    Ref qualname_obj(PyUnicode_FromString(qualname));
    if (!qualname_obj) return nullptr;
    if (PyMapping_SetItemString(ns.get(), "__module__", module_name) < 0 ||
        PyMapping_SetItemString(ns.get(), "__qualname__", qualname_obj.get()) < 0)
        return nullptr;
    if (doc) {
        Ref doc_obj(PyUnicode_FromString(doc));
        if (!doc_obj || PyMapping_SetItemString(ns.get(), "__doc__", doc_obj.get()) < 0) return nullptr;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(namespace_dict, &pos, &key, &value)) {
        if (PyObject_SetItem(ns.get(), key, value) < 0) return nullptr;
    }
    return PyObject_CallFunction(meta_obj, "OOO", name_obj.get(), bases, ns.get());
}

int refuse_pickling(PyTypeObject *type, const char *message) {
    Ref text(PyUnicode_FromString(message));
    if (!text) return -1;
    if (add_method(type, &reduce_spec, nullptr, nullptr, text.get()) < 0) return -1;
    return add_method(type, &setstate_spec, nullptr, nullptr, text.get());
}

PyObject *find_override(PyObject *self, PyObject *name, NativeImpl impl) {
    PyTypeObject *tp = Py_TYPE(self);
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) && tp->tp_dictoffset == 0) return nullptr;
    PyObject *found = PyObject_GetAttr(self, name);
    if (!found) return nullptr;
    PyObject *func = PyMethod_Check(found) ? PyMethod_GET_FUNCTION(found) : found;
    if (is_native_function(func) && function_spec(func)->impl == impl) {
        Py_DECREF(found);
        return nullptr;
    }
    return found;
}

}  // namespace pyrt
