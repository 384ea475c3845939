// Native generators: iteration methods of extension classes that behave like Python generators
// for their callers (iter(g) is g, next(g), close(), __name__, __qualname__) while their steps are
// C++ functions over a small state kept inside the object.
#include "pyrt/pyrt.h"

#include <cstring>

namespace pyrt {
namespace {

PyTypeObject GeneratorType_ = {PyVarObject_HEAD_INIT(nullptr, 0)};

GeneratorObject *as_generator(PyObject *op) { return reinterpret_cast<GeneratorObject *>(op); }

void finish(GeneratorObject *g) {
    if (g->finished) return;
    g->finished = true;
    if (g->spec->release) g->spec->release(g);
    Py_CLEAR(g->source);
}

PyObject *iternext(PyObject *op) {
    GeneratorObject *g = as_generator(op);
    if (g->finished) return nullptr;
    PyObject *item = g->spec->step(g);
    if (!item) finish(g);
    return item;
}

PyObject *close(PyObject *op, PyObject *) {
    finish(as_generator(op));
    Py_RETURN_NONE;
}

int traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(as_generator(op)->source);
    return 0;
}

int clear(PyObject *op) {
    finish(as_generator(op));
    return 0;
}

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
PyObject *get_qualname(PyObject *op, void *) { return PyUnicode_FromString(as_generator(op)->spec->qualname); }

PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

PyMethodDef methods[] = {
    {"close", close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

}  // namespace

int ready_generator_type() {
    PyTypeObject &t = GeneratorType_;
    if (t.tp_flags & Py_TPFLAGS_READY) return 0;
    t.tp_name = "native_generator";
    t.tp_basicsize = sizeof(GeneratorObject);
    t.tp_dealloc = dealloc;
    t.tp_repr = repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = iternext;
    t.tp_methods = methods;
    t.tp_getset = getset;
    return PyType_Ready(&t);
}

PyObject *new_generator(const GeneratorSpec *spec, PyObject *source) {
    if (ready_generator_type() < 0) return nullptr;
    GeneratorObject *g = PyObject_GC_New(GeneratorObject, &GeneratorType_);
    if (!g) return nullptr;
    g->spec = spec;
    g->source = Py_XNewRef(source);
    g->finished = false;
    std::memset(g->state, 0, sizeof g->state);
    PyObject_GC_Track(g);
    return reinterpret_cast<PyObject *>(g);
}

}  // namespace pyrt
