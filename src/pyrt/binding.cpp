// Binding between modules: exported native variables, type imports and native method tables.
#include "pyrt/pyrt.h"

#include <cstring>

namespace pyrt {
namespace {

// The module's dictionary of exported native variables, made when absent. New reference.
PyObject *exports_of(PyObject *module, bool create) {
    // PyObject_GetOptionalAttrString returns -1 on error and leaves exports null when the
    // attribute is missing. So with create false, a missing attribute gives nullptr with no
    // exception set, which import_variable tells apart with PyErr_Occurred.
    PyObject *exports = nullptr;
    if (PyObject_GetOptionalAttrString(module, EXPORTS_ATTR, &exports) < 0) return nullptr;
    if (exports || !create) return exports;
    exports = PyDict_New();
    // If the attribute cannot be set, the new dict is dropped and nullptr is returned with the
    // exception still set.
    if (exports && PyObject_SetAttrString(module, EXPORTS_ATTR, exports) < 0) Py_CLEAR(exports);
    return exports;
}

}  // namespace

// The capsule carries address under the name signature and has no destructor, so both the variable
// and the signature string must outlive it. A later export under the same name replaces the
// earlier one.
int export_variable(PyObject *module, const char *name, void *address, const char *signature) {
    Ref exports(exports_of(module, true));
    if (!exports) return -1;
    Ref capsule(PyCapsule_New(address, signature, nullptr));
    if (!capsule) return -1;
    return PyDict_SetItemString(exports.get(), name, capsule.get());
}

int import_variable(const char *module_name, const char *name, void **slot, const char *signature) {
    Ref module(PyImport_ImportModule(module_name));
    if (!module) return -1;
    // A module without the attribute, or with a non-dict there, is reported like a missing name.
    Ref exports(exports_of(module.get(), false));
    if (!exports && PyErr_Occurred()) return -1;
    PyObject *capsule = nullptr;  // borrowed from exports
    if (exports && PyDict_Check(exports.get())) {
        capsule = PyDict_GetItemString(exports.get(), name);
    }
    if (!capsule) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module_name,
                     "variable", name);
        return -1;
    }
    // Signatures are compared by string content. A non-capsule entry gives found == nullptr and is
    // reported as "(none)".
    const char *found = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
    if (!found || std::strcmp(found, signature) != 0) {
        // The TypeError replaces any exception left pending by the lookups above.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", "variable",
                     module_name, name, signature, found ? found : "(none)");
        return -1;
    }
    *slot = PyCapsule_GetPointer(capsule, found);
    // PyCapsule_GetPointer sets an exception when it returns nullptr, so a null slot is reported
    // as failure.
    return *slot ? 0 : -1;
}

// Returns a new reference to the class. A smaller tp_basicsize than expected is a ValueError, and
// a larger one only a warning. For example, expecting 32 and finding 48 warns and returns the
// type, while finding 24 fails.
PyTypeObject *import_type(const char *module_name, const char *class_name, Py_ssize_t expected_size) {
    Ref module(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    Ref cls(PyObject_GetAttrString(module.get(), class_name));
    if (!cls) return nullptr;
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
        return nullptr;
    }
    Py_ssize_t size = reinterpret_cast<PyTypeObject *>(cls.get())->tp_basicsize;
    if (size != expected_size) {
        char message[512];
        PyOS_snprintf(message, sizeof message,
                      "%.200s.%.200s size changed, may indicate binary incompatibility. "
                      "Expected %zd from C header, got %zd from PyObject",
                      module_name, class_name, expected_size, size);
        if (size < expected_size) {
            PyErr_SetString(PyExc_ValueError, message);
            return nullptr;
        }
        // With a null category PyErr_WarnEx issues a RuntimeWarning. If warning filters turn that
        // warning into an error, the import fails.
        if (PyErr_WarnEx(nullptr, message, 0) < 0) return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(cls.release());
}

// The table is stored as an unnamed capsule, which method_table reads back with the same nullptr
// name.
int set_method_table(PyTypeObject *type, void *table) {
    Ref capsule(PyCapsule_New(table, nullptr, nullptr));
    if (!capsule) return -1;
    return set_type_attr(type, METHOD_TABLE_KEY, capsule.get());
}

// Returns the raw table pointer. The capsule stays alive in the type dict after the dict Ref is
// dropped. A missing dict, a missing key or a wrong capsule all end in the same RuntimeError.
void *method_table(PyTypeObject *type) {
    Ref dict(PyType_GetDict(type));
    PyObject *capsule = dict ? PyDict_GetItemString(dict.get(), METHOD_TABLE_KEY) : nullptr;
    void *table =
        capsule && PyCapsule_IsValid(capsule, nullptr) ? PyCapsule_GetPointer(capsule, nullptr) : nullptr;
    if (!table) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
    }
    return table;
}

PyTypeObject *import_type_with_table(const char *module_name, const char *class_name,
                                     Py_ssize_t expected_size, void **table) {
    PyTypeObject *type = import_type(module_name, class_name, expected_size);
    if (!type) return nullptr;
    *table = method_table(type);
    // A type without a usable table is released, so the caller gets nullptr with the RuntimeError
    // set.
    if (!*table) Py_CLEAR(type);
    return type;
}

// Copies the spec into the static type and readies it. With a null module it stops there.
// Otherwise it stores the method table, publishes the type under the last dotted part of its name
// ("pkg.mod.Foo" becomes "Foo") and adds the pickling refusal.
int ready_class(PyObject *module, const ClassSpec &spec) {
    PyTypeObject *t = spec.type;
    t->tp_name = spec.name;
    t->tp_basicsize = spec.basicsize;
    t->tp_dealloc = spec.dealloc;
    t->tp_repr = spec.repr;
    t->tp_as_number = spec.as_number;
    t->tp_as_sequence = spec.as_sequence;
    t->tp_as_mapping = spec.as_mapping;
    t->tp_as_buffer = spec.as_buffer;
    t->tp_flags = spec.flags;
    t->tp_doc = spec.doc;
    t->tp_traverse = spec.traverse;
    t->tp_clear = spec.clear;
    t->tp_iter = spec.iter;
    t->tp_members = spec.members;
    t->tp_getset = spec.getset;
    t->tp_base = spec.base;
    t->tp_init = spec.init;
    t->tp_new = spec.new_;
    t->tp_free = spec.free;
    t->tp_vectorcall = spec.vectorcall;
    if (PyType_Ready(t) < 0) return -1;
    if (!module) return 0;
    // The table is stored only after PyType_Ready, which sets up the type dict that set_type_attr
    // writes into.
    if (spec.table && set_method_table(t, spec.table) < 0) return -1;
    const char *dot = std::strrchr(spec.name, '.');
    if (PyModule_AddObjectRef(module, dot ? dot + 1 : spec.name, reinterpret_cast<PyObject *>(t)) < 0)
        return -1;
    return refuse_pickling(t, spec.pickling);
}

// Writes straight into the type dict. PyType_Modified is then needed so that cached attribute
// lookups on the type see the new value.
int set_type_attr(PyTypeObject *type, const char *name, PyObject *value) {
    Ref dict(PyType_GetDict(type));
    if (!dict || PyDict_SetItemString(dict.get(), name, value) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

}  // namespace pyrt
