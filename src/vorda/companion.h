// Shared by the companion modules (chunkery, moundkeeper, wordcellar): their classes are bound by
// the other modules at import and do little themselves, so they share one way of being defined.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pyrt/pyrt.h"

namespace vorda::companion {

inline void plain_dealloc(PyObject *op) {
    // A Python subclass's own deallocator releases its type after calling this one.
    Py_TYPE(op)->tp_free(op);
}

// Readies `type` as a subclassable class of `basicsize` bytes that Python code cannot
// instantiate (its instances are made natively), with its native method table and the pickling
// refusal, and binds it as a module attribute.
inline int ready_plain_type(PyObject *module, PyTypeObject *type, const char *qualified_name,
                            Py_ssize_t basicsize, const char *doc, void *table) {
    return pyrt::ready_class(
        module, {.type = type,
                 .name = qualified_name,
                 .basicsize = basicsize,
                 .dealloc = plain_dealloc,
                 .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                 .doc = doc,
                 .table = table});
}

// A new instance of a plain type, zero-filled after the object header, with its table set.
template <class Object, class Table>
Object *new_plain(PyTypeObject *type, Table *table) {
    Object *o = reinterpret_cast<Object *>(type->tp_alloc(type, 0));
    if (o) o->table = table;
    return o;
}

}  // namespace vorda::companion
