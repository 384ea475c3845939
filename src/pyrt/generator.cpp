// Native generators: iteration methods of extension classes that behave like Python generators
// for their callers (iter(g) is g, next(g), close(), __name__, __qualname__) while their steps are
// C++ functions over a small state kept inside the object.
#include "pyrt/pyrt.h"

#include <cstring>

namespace pyrt {
namespace {

GeneratorObject *as_generator(PyObject *op) { return reinterpret_cast<GeneratorObject *>(op); }

// Sets finished before calling release, so a nested call to finish (from release or from dropping
// the source) returns at once. Release therefore runs at most once per generator. Py_CLEAR nulls
// source before the decref.
void finish(GeneratorObject *g) {
    if (g->finished) return;
    g->finished = true;
    if (g->spec->release) g->spec->release(g);
    Py_CLEAR(g->source);
}

// Returning nullptr with no error set is how tp_iternext signals exhaustion, so every call after
// the end raises StopIteration. A step that returns nullptr ends the generator whether or not it
// set an error, and the error stays pending for the caller.
PyObject *iternext(PyObject *op) {
    GeneratorObject *g = as_generator(op);
    if (g->finished) return nullptr;
    PyObject *item = g->spec->step(g);
    if (!item) finish(g);
    return item;
}

// Closing an ended generator is harmless, because finish returns early.
PyObject *close(PyObject *op, PyObject *) {
    finish(as_generator(op));
    Py_RETURN_NONE;
}

// The source is the only object reported to the cyclic collector.
int traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(as_generator(op)->source);
    return 0;
}

// Breaking a cycle ends the generator outright: release runs and the source is dropped.
int clear(PyObject *op) {
    finish(as_generator(op));
    return 0;
}

// Untracks first so the collector never visits an object being torn down. The pending exception is
// saved because release or the source's decref may run code that overwrites the error indicator.
void dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    PyObject *pending = PyErr_GetRaisedException();
    finish(as_generator(op));
    PyErr_SetRaisedException(pending);
    PyObject_GC_Del(op);
}

PyObject *repr(PyObject *op) {
    return PyUnicode_FromFormat("<generator object %s at %p>", as_generator(op)->spec->qualname, op);
}

PyObject *get_name(PyObject *op, void *) { return PyUnicode_FromString(as_generator(op)->spec->name); }
PyObject *get_qualname(PyObject *op, void *) {
    return PyUnicode_FromString(as_generator(op)->spec->qualname);
}

PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

PyMethodDef methods[] = {
    {"close", close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

PyTypeObject GeneratorType_ = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "native_generator",
    .tp_basicsize = sizeof(GeneratorObject),
    .tp_dealloc = dealloc,
    .tp_repr = repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_traverse = traverse,
    .tp_clear = clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = iternext,
    .tp_methods = methods,
    .tp_getset = getset,
};

}  // namespace

int ready_generator_type() {
    // Checking the ready flag lets every new_generator call this cheaply after the first.
    if (GeneratorType_.tp_flags & Py_TPFLAGS_READY) return 0;
    return PyType_Ready(&GeneratorType_);
}

PyObject *new_generator(const GeneratorSpec *spec, PyObject *source) {
    if (ready_generator_type() < 0) return nullptr;
    GeneratorObject *g = PyObject_GC_New(GeneratorObject, &GeneratorType_);
    if (!g) return nullptr;
    g->spec = spec;
    g->source = Py_XNewRef(source);
    g->finished = false;
    // Zeroing means the step's first call sees an all-zero state.
    std::memset(g->state, 0, sizeof g->state);
    // Tracked only after source and finished are set, since traverse and clear read them.
    PyObject_GC_Track(g);
    return reinterpret_cast<PyObject *>(g);
}

}  // namespace pyrt
