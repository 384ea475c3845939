// Classes made like class statements, the pickling refusal, and Python-level override lookup.
#include "pyrt/pyrt.h"

#include <cstdarg>

namespace pyrt {
namespace {

// The most derived metaclass of the bases, as the class statement picks it.
PyTypeObject *metaclass_of(PyObject *bases) {
    // Starts from type and, for each base's metaclass, keeps the more derived of the two. For
    // example, bases (A of metaclass M, B of type) give M. Two unrelated metaclasses raise the
    // conflict error, and an empty tuple gives type.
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

// Binding first means a wrong argument count gets the usual count error. Otherwise the function's
// context, the message given to refuse_pickling, becomes the TypeError's value. values has one
// slot, enough for __setstate__'s single state parameter.
PyObject *refuse(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *values[1];
    if (bind_function_args(func, args, nargs, kwnames, values) < 0) return nullptr;
    PyErr_SetObject(PyExc_TypeError, function_context(func));
    return nullptr;
}

// Both arrays are non-empty because C++ forbids zero-length arrays; with count 0, the entry in
// no_params is never read.
const char *const no_params[] = {nullptr};
const char *const state_params[] = {"state"};
// Both specs use refuse as impl. Because is_method is set, the trampoline requires a self, and
// bind_function_args skips it before binding.
const FunctionSpec reduce_spec = {.name = "__reduce__",
                                  .qualname = nullptr,
                                  .doc = nullptr,
                                  .impl = refuse,
                                  .params = {"__reduce__", no_params, 0, 0, nullptr},
                                  .is_method = true};
const FunctionSpec setstate_spec = {.name = "__setstate__",
                                    .qualname = nullptr,
                                    .doc = nullptr,
                                    .impl = refuse,
                                    .params = {"__setstate__", state_params, 1, 1, nullptr},
                                    .is_method = true};

// The `__signature__` of a class (set_class_signature).
struct ClassSignatureObject {
    PyObject_HEAD
    PyTypeObject *owner;  // the class it describes (static, never freed)
    PyObject *params;     // str: the parameter list
    PyObject *signature;  // inspect.Signature once made, else nullptr
};

ClassSignatureObject *as_class_signature(PyObject *op) {
    return reinterpret_cast<ClassSignatureObject *>(op);
}

// owner is not released because the descriptor holds no reference to it.
void class_signature_dealloc(PyObject *op) {
    ClassSignatureObject *s = as_class_signature(op);
    Py_XDECREF(s->params);
    Py_XDECREF(s->signature);
    Py_TYPE(op)->tp_free(op);
}

// The signature of `def _(<params>): pass`: only the parameter list matters. New reference.
PyObject *make_signature(ClassSignatureObject *s) {
    // Compiles and runs a throwaway def in a fresh namespace that has builtins, then asks inspect
    // for its signature. For example, params "a, b=1" yields (a, b=1). In the Ref chain below, the
    // first failure leaves every later Ref null and ends in a nullptr return with the exception
    // set.
    Ref source(PyUnicode_FromFormat("def _(%U): pass\n", s->params));
    const char *text = source ? PyUnicode_AsUTF8(source.get()) : nullptr;
    if (!text) return nullptr;
    Ref namespace_dict(PyDict_New());
    Ref code(namespace_dict ? Py_CompileString(text, "<signature>", Py_file_input) : nullptr);
    Ref builtins(code ? PyImport_ImportModule("builtins") : nullptr);
    if (!builtins || PyDict_SetItemString(namespace_dict.get(), "__builtins__", builtins.get()) < 0)
        return nullptr;
    Ref done(PyEval_EvalCode(code.get(), namespace_dict.get(), namespace_dict.get()));
    PyObject *func = done ? PyDict_GetItemString(namespace_dict.get(), "_") : nullptr;  // borrowed
    if (!func) return nullptr;
    Ref inspect(PyImport_ImportModule("inspect"));
    return inspect ? PyObject_CallMethod(inspect.get(), "signature", "O", func) : nullptr;
}

// The classes of type's MRO before owner: does one of them define a constructor of its own?
int constructor_redefined(PyTypeObject *type, PyTypeObject *owner) {
    // Walks the MRO from the most derived class and stops at owner. It returns 1 as soon as a
    // class before owner defines __init__ or __new__ in its own dict. If owner is not in the MRO,
    // the whole MRO is scanned.
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyTypeObject *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (base == owner) return 0;
        Ref dict(PyType_GetDict(base));
        if (!dict) return -1;
        if (PyDict_ContainsString(dict.get(), "__init__") || PyDict_ContainsString(dict.get(), "__new__"))
            return 1;
    }
    return 0;
}

PyObject *class_signature_get(PyObject *op, PyObject *obj, PyObject *type) {
    ClassSignatureObject *s = as_class_signature(op);
    // Any read through an instance counts as redefined, so __signature__ is visible only on a
    // class that keeps owner's constructor. With neither obj nor type given, the signature is
    // served.
    const int redefined = obj && obj != Py_None ? 1
                          : type ? constructor_redefined(reinterpret_cast<PyTypeObject *>(type), s->owner)
                                 : 0;
    if (redefined < 0) return nullptr;
    if (redefined) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    // The signature is built on first read and cached. A failed build is not cached, so the next
    // read tries again.
    if (!s->signature && !(s->signature = make_signature(s))) return nullptr;
    return Py_NewRef(s->signature);
}

PyTypeObject ClassSignatureType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "class_signature",
    .tp_basicsize = sizeof(ClassSignatureObject),
    .tp_dealloc = class_signature_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_descr_get = class_signature_get,
};

}  // namespace

// Builds the parameter text from a PyUnicode_FromFormat-style format. For example, "x, y=%d" with
// 3 gives "x, y=3". The descriptor is then installed as type's __signature__. The descriptor type
// is readied on first use.
int set_class_signature(PyTypeObject *type, const char *format, ...) {
    if (!(ClassSignatureType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&ClassSignatureType) < 0) return -1;
    va_list vargs;
    va_start(vargs, format);
    Ref params(PyUnicode_FromFormatV(format, vargs));
    va_end(vargs);
    if (!params) return -1;
    // PyObject_New leaves the fields uninitialized, so all three are set before anything can
    // dealloc or read the descriptor.
    Ref descriptor(reinterpret_cast<PyObject *>(PyObject_New(ClassSignatureObject, &ClassSignatureType)));
    if (!descriptor) return -1;
    ClassSignatureObject *s = as_class_signature(descriptor.get());
    s->owner = type;
    s->params = params.release();
    s->signature = nullptr;
    return set_type_attr(type, "__signature__", descriptor.get());
}

PyObject *build_class(const char *name, const char *qualname, PyObject *module_name, PyObject *bases,
                      PyObject *namespace_dict, const char *doc) {
    // Follows a class statement: resolve the metaclass, call __prepare__, set __module__,
    // __qualname__ and optionally __doc__, copy namespace_dict, then call meta(name, bases, ns).
    // namespace_dict must be a dict, while ns may be any mapping, hence PyObject_SetItem.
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
    // Entries are copied after the preset keys, so a "__doc__" or "__qualname__" in namespace_dict
    // overrides them.
    while (PyDict_Next(namespace_dict, &pos, &key, &value)) {
        if (PyObject_SetItem(ns.get(), key, value) < 0) return nullptr;
    }
    return PyObject_CallFunction(meta_obj, "OOO", name_obj.get(), bases, ns.get());
}

// Installs __reduce__ and __setstate__ methods that share message as their context, so calling
// either raises a TypeError with that text.
int refuse_pickling(PyTypeObject *type, const char *message) {
    Ref text(PyUnicode_FromString(message));
    if (!text) return -1;
    if (add_method(type, &reduce_spec, nullptr, nullptr, text.get()) < 0) return -1;
    return add_method(type, &setstate_spec, nullptr, nullptr, text.get());
}

// Returns a new reference to the attribute when it is not the native function with this impl, and
// nullptr otherwise. nullptr also comes back, with an exception set, when the lookup itself fails.
PyObject *find_override(PyObject *self, PyObject *name, NativeImpl impl) {
    PyTypeObject *tp = Py_TYPE(self);
    // An instance of a static type without an instance dict has no place to hold an override of
    // its own, so the lookup is skipped.
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) && tp->tp_dictoffset == 0) return nullptr;
    PyObject *found = PyObject_GetAttr(self, name);
    if (!found) return nullptr;
    // A bound method is unwrapped so that the native function behind it can be compared by its
    // impl.
    PyObject *func = PyMethod_Check(found) ? PyMethod_GET_FUNCTION(found) : found;
    if (is_native_function(func) && function_spec(func)->impl == impl) {
        Py_DECREF(found);
        return nullptr;
    }
    return found;
}

}  // namespace pyrt
