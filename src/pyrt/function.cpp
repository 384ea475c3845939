// Native function objects: Python-level functions and methods implemented in C++.
//
// They carry what a Python function carries for introspection (__name__, __qualname__,
// __module__, __doc__, __defaults__, __kwdefaults__, __annotations__ and a real __code__ whose
// parameters are the function's), so inspect.signature reads them like Python functions. The type
// is a method descriptor: `obj.method(x)` calls the function with self prepended and makes no
// bound-method object; other attribute reads of a method bind it with PyMethod_New.
#include "pyrt/pyrt.h"

#include <cstddef>

namespace pyrt {
namespace {

// The object layout behind every native function. vectorcall is the slot that tp_vectorcall_offset
// points at. spec is borrowed and must outlive the object. All object fields are owned references
// and are released in clear.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec *spec;
    // Checked by the trampoline only when the spec is a method.
    PyTypeObject *owner;  // class whose instances `self` must be, or nullptr
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;     // tuple or nullptr
    PyObject *annotations;  // dict or nullptr (made on first read)
    // Stub code object whose parameters mirror the spec; inspect reads it.
    PyObject *code;
    // Opaque value handed to impl through function_context.
    PyObject *context;
    // Backs __dict__ through tp_dictoffset and is created on demand.
    PyObject *dict;
};

FunctionObject *as_function(PyObject *op) { return reinterpret_cast<FunctionObject *>(op); }

// For methods, checks that a self exists and, when owner is set, that it is an instance of owner.
// impl then receives the full args, self included. nargs has the offset flag stripped by
// PyVectorcall_NARGS. For example, calling C.m() gives "unbound method C.m() needs an argument".
PyObject *trampoline(PyObject *op, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *f = as_function(op);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (f->spec->is_method) {
        if (nargs < 1) {
            PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
            return nullptr;
        }
        if (f->owner && !PyObject_TypeCheck(args[0], f->owner)) {
            PyErr_Format(PyExc_TypeError,
                         "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object", f->name,
                         f->owner->tp_name, Py_TYPE(args[0])->tp_name);
            return nullptr;
        }
    }
    return f->spec->impl(op, args, nargs, kwnames);
}

// The source `def name(self, a, b, *args, **kw): pass\n`, built with the interpreter's own writer so that
// running out of memory is an exception, not a C++ throw. New reference.
PyObject *signature_source(const FunctionSpec *spec) {
    PyUnicodeWriter *w = PyUnicodeWriter_Create(0);
    if (!w) return nullptr;
    bool first = true, ok = PyUnicodeWriter_Format(w, "def %s(", spec->name) == 0;
    // add writes ", " before every name except the first. Once a write fails, ok stays false and
    // every later add writes nothing.
    auto add = [&](const char *name, const char *prefix) {
        ok = ok && PyUnicodeWriter_Format(w, "%s%s%s", first ? "" : ", ", prefix, name) == 0;
        first = false;
    };
    if (spec->is_method) add("self", "");
    for (Py_ssize_t i = 0; i < spec->params.count; ++i) add(spec->params.names[i], "");
    if (spec->params.var_positional) add(spec->params.var_positional, "*");
    if (spec->params.var_keywords) add(spec->params.var_keywords, "**");
    // On any failure the writer is discarded; Finish both frees it and returns the str.
    if (!ok || PyUnicodeWriter_WriteUTF8(w, "): pass\n", -1) < 0) {
        PyUnicodeWriter_Discard(w);
        return nullptr;
    }
    return PyUnicodeWriter_Finish(w);
}

// The code object of `def name(self, a, b, **kw): pass`: only its parameter layout matters.
PyObject *make_code(const FunctionSpec *spec, PyObject *qualname, PyObject *module) {
    // Compiles the stub as a module named "<module>" (for example "<pkg.mod>"). It takes the first
    // code constant, the def's body, and returns a copy with co_qualname replaced. Defaults are
    // not part of the code and live in the function's defaults field.
    Ref src(signature_source(spec));
    const char *src_text = src ? PyUnicode_AsUTF8(src.get()) : nullptr;
    if (!src_text) return nullptr;
    Ref filename(PyUnicode_FromFormat("<%U>", module));
    if (!filename) return nullptr;
    Ref module_code(Py_CompileStringObject(src_text, filename.get(), Py_file_input, nullptr, 0));
    if (!module_code) return nullptr;
    Ref consts(PyObject_GetAttrString(module_code.get(), "co_consts"));
    if (!consts) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject *c = PyTuple_GET_ITEM(consts.get(), i);
        if (!PyCode_Check(c)) continue;
        Ref replace(PyObject_GetAttrString(c, "replace"));
        Ref noargs(PyTuple_New(0));
        Ref kw(Py_BuildValue("{s:O}", "co_qualname", qualname));
        if (!replace || !noargs || !kw) return nullptr;
        return PyObject_Call(replace.get(), noargs.get(), kw.get());
    }
    PyErr_SetString(PyExc_SystemError, "no code object for a native function");
    return nullptr;
}

// owner is visited because make_function took a reference to it. spec is not an object and is not
// visited.
int traverse(PyObject *op, visitproc visit, void *arg) {
    FunctionObject *f = as_function(op);
    Py_VISIT(f->owner);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->context);
    Py_VISIT(f->dict);
    return 0;
}

int clear(PyObject *op) {
    FunctionObject *f = as_function(op);
    Py_CLEAR(f->owner);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    Py_CLEAR(f->context);
    Py_CLEAR(f->dict);
    return 0;
}

// The object is untracked before clearing, so the collector never walks a half-cleared object.
void dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    clear(op);
    PyObject_GC_Del(op);
}

PyObject *repr(PyObject *op) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(op)->qualname, op);
}

// A class-level access, or a function that is neither a method nor binding, returns the function
// itself even through an instance. Only methods and binds specs are wrapped with PyMethod_New.
PyObject *descr_get(PyObject *op, PyObject *obj, PyObject *) {
    const FunctionSpec *spec = as_function(op)->spec;
    if (obj == nullptr || obj == Py_None || !(spec->is_method || spec->binds)) return Py_NewRef(op);
    return PyMethod_New(op, obj);
}

// The dict is created once and kept, so mutations made through __annotations__ persist.
PyObject *get_annotations_dict(FunctionObject *f) {  // new reference, made on first read
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}

PyObject *get_or_none(PyObject *value) { return Py_NewRef(value ? value : Py_None); }

PyObject *get_name(PyObject *op, void *) { return Py_NewRef(as_function(op)->name); }
PyObject *get_qualname(PyObject *op, void *) { return Py_NewRef(as_function(op)->qualname); }
PyObject *get_doc(PyObject *op, void *) { return get_or_none(as_function(op)->doc); }
PyObject *get_defaults(PyObject *op, void *) { return get_or_none(as_function(op)->defaults); }
// Always None: defaults apply only as the defaults tuple over the trailing parameters.
PyObject *get_kwdefaults(PyObject *, void *) { Py_RETURN_NONE; }
PyObject *get_code(PyObject *op, void *) { return Py_NewRef(as_function(op)->code); }

// Marker defaults (show_default_as): a list of (marker, text), kept for the life of the process.
PyObject *marker_texts = nullptr;

// What __signature__ builds on: the signature inspect reads from __code__ and __defaults__, in
// which a parameter whose default is a marker keeps that very object as its default (so bind()
// and apply_defaults() pass the marker) but prints as the marker's text.
constexpr char MARKED_SIGNATURE_SOURCE[] = R"(
import inspect, types

class _Text:
    __slots__ = ("text",)
    def __init__(self, text): self.text = text
    def __repr__(self): return self.text

def _text_of(default, markers):
    return next((text for marker, text in markers if default is marker), None)

def signature(code, defaults, annotations, markers):
    class MarkedParameter(inspect.Parameter):
        __slots__ = ()
        def _format(self, **options):
            text = _text_of(self.default, markers)
            if text is None:
                return super()._format(**options)
            shown = inspect.Parameter(self.name, self.kind, default=_Text(text), annotation=self.annotation)
            return shown._format(**options)
    plain = types.FunctionType(code, {}, code.co_name, defaults)
    plain.__annotations__ = annotations
    sig = inspect.signature(plain)
    return sig.replace(parameters=[
        MarkedParameter(p.name, p.kind, default=p.default, annotation=p.annotation)
        if _text_of(p.default, markers) is not None else p
        for p in sig.parameters.values()])
)";

// Compares each default by identity with the first item of each (marker, text) entry. For example,
// defaults (m, 3) with m registered give true.
bool has_marker_default(FunctionObject *f) {
    if (!f->defaults || !marker_texts) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(f->defaults); ++i) {
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(marker_texts); ++j) {
            if (PyTuple_GET_ITEM(f->defaults, i) == PyTuple_GET_ITEM(PyList_GET_ITEM(marker_texts, j), 0))
                return true;
        }
    }
    return false;
}

// The helper `signature` of MARKED_SIGNATURE_SOURCE, compiled on first use. Borrowed.
PyObject *marked_signature_helper() {
    // helper is cached for the process. If building it fails, it stays null and the next call
    // tries again.
    static PyObject *helper = nullptr;
    if (helper) return helper;
    Ref namespace_dict(PyDict_New());
    Ref code(namespace_dict ? Py_CompileString(MARKED_SIGNATURE_SOURCE, "<signature>", Py_file_input)
                            : nullptr);
    Ref builtins(code ? PyImport_ImportModule("builtins") : nullptr);
    if (!builtins || PyDict_SetItemString(namespace_dict.get(), "__builtins__", builtins.get()) < 0)
        return nullptr;
    Ref done(PyEval_EvalCode(code.get(), namespace_dict.get(), namespace_dict.get()));
    if (!done) return nullptr;
    // The extra reference keeps the helper alive after namespace_dict is released.
    helper = Py_XNewRef(PyDict_GetItemString(namespace_dict.get(), "signature"));  // kept for good
    if (!helper) PyErr_SetString(PyExc_SystemError, "no signature helper");
    return helper;
}

// Only a function with a marker default has a __signature__ of its own; any other is read by
// inspect from __code__ and __defaults__ as a Python function is.
PyObject *get_signature(PyObject *op, void *) {
    // The helper receives the code, the defaults, the annotations dict (created here if absent)
    // and the marker list.
    FunctionObject *f = as_function(op);
    if (!has_marker_default(f)) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    PyObject *helper = marked_signature_helper();
    Ref annotations(helper ? get_annotations_dict(f) : nullptr);
    if (!annotations) return nullptr;
    return PyObject_CallFunctionObjArgs(helper, f->code, f->defaults, annotations.get(), marker_texts,
                                        nullptr);
}

// Deletion (value null) and non-str values get the same TypeError. For example, f.__name__ = 3
// gives "__name__ must be set to a string object".
int set_str(PyObject **field, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*field, Py_NewRef(value));
    return 0;
}

int set_name(PyObject *op, PyObject *value, void *) {
    return set_str(&as_function(op)->name, value, "__name__");
}
int set_qualname(PyObject *op, PyObject *value, void *) {
    return set_str(&as_function(op)->qualname, value, "__qualname__");
}

// Both None and deletion store nullptr, which get_doc reports as None.
int set_doc(PyObject *op, PyObject *value, void *) {
    Py_XSETREF(as_function(op)->doc, Py_XNewRef(value == Py_None ? nullptr : value));
    return 0;
}

// None and deletion clear the defaults, and any other non-tuple is refused. bind_function_args
// reads this field on every call, so a change affects binding right away.
int set_defaults(PyObject *op, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_function(op)->defaults, Py_XNewRef(value));
    return 0;
}

PyObject *get_annotations(PyObject *op, void *) { return get_annotations_dict(as_function(op)); }

// After clearing, the next read creates a fresh empty dict.
int set_annotations(PyObject *op, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(op)->annotations, Py_XNewRef(value));
    return 0;
}

// Entries without a setter (__kwdefaults__, __code__, __signature__) are read-only, so assigning
// to them raises.
PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

// Py_T_OBJECT_EX raises AttributeError when the field is null, for example after del f.__module__.
PyMemberDef members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},  // sentinel
};

// tp_call forwards to PyVectorcall_Call, so calls with a tuple and a dict also reach the
// trampoline.
PyTypeObject FunctionType_ = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "native_function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = traverse,
    .tp_clear = clear,
    .tp_members = members,
    .tp_getset = getset,
    .tp_descr_get = descr_get,
    .tp_dictoffset = offsetof(FunctionObject, dict),
};

// The type is readied lazily by the first make_function.
int ensure_type_ready() {
    if (FunctionType_.tp_flags & Py_TPFLAGS_READY) return 0;
    return PyType_Ready(&FunctionType_);
}

// Name, doc and code are all built before allocation, so a failure leaves no half-filled object.
// Tracking starts only once every field is set. A None defaults is stored as nullptr.
PyObject *make_function(const FunctionSpec *spec, PyObject *qualname, PyObject *module_name,
                        PyObject *defaults, PyObject *annotations, PyObject *context, PyTypeObject *owner) {
    if (ensure_type_ready() < 0) return nullptr;
    Ref name(PyUnicode_InternFromString(spec->name));
    if (!name) return nullptr;
    Ref doc;
    if (spec->doc && !(doc = Ref(PyUnicode_FromString(spec->doc)))) return nullptr;
    Ref code(make_code(spec, qualname, module_name));
    if (!code) return nullptr;

    FunctionObject *f = PyObject_GC_New(FunctionObject, &FunctionType_);
    if (!f) return nullptr;
    f->vectorcall = trampoline;
    f->spec = spec;
    f->owner = reinterpret_cast<PyTypeObject *>(Py_XNewRef(reinterpret_cast<PyObject *>(owner)));
    f->name = name.release();
    f->qualname = Py_NewRef(qualname);
    f->module = Py_NewRef(module_name);
    f->doc = doc.release();
    f->defaults = Py_XNewRef(defaults == Py_None ? nullptr : defaults);
    f->annotations = Py_XNewRef(annotations);
    f->code = code.release();
    f->context = Py_XNewRef(context);
    f->dict = nullptr;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject *>(f);
}

}  // namespace

PyObject *new_function(const FunctionSpec *spec, PyObject *module_name, PyObject *defaults,
                       PyObject *annotations, PyObject *context) {
    // The qualname falls back to the plain name when the spec has none.
    Ref qualname(PyUnicode_FromString(spec->qualname ? spec->qualname : spec->name));
    if (!qualname) return nullptr;
    return make_function(spec, qualname.get(), module_name, defaults, annotations, context, nullptr);
}

// Exact type only. Before the type is readied, no object can have it, so the result is false.
bool is_native_function(PyObject *o) {
    return (FunctionType_.tp_flags & Py_TPFLAGS_READY) && Py_IS_TYPE(o, &FunctionType_);
}

// These accessors cast without checking, so func must be a native function. They return borrowed
// pointers, which may be nullptr for context and defaults.
const FunctionSpec *function_spec(PyObject *func) { return as_function(func)->spec; }
PyObject *function_context(PyObject *func) { return as_function(func)->context; }
PyObject *function_defaults(PyObject *func) { return as_function(func)->defaults; }

// Appends a (marker, text) pair without replacing anything. Since lookups take the first match, a
// later text for the same marker is never shown. The list keeps the marker alive for the process.
int show_default_as(PyObject *marker, const char *text) {
    if (!marker_texts && !(marker_texts = PyList_New(0))) return -1;
    Ref entry(Py_BuildValue("(Os)", marker, text));
    return entry ? PyList_Append(marker_texts, entry.get()) : -1;
}

// For a method, self is skipped, so the params exclude it. For example, nargs 3 binds args[1] and
// args[2] as two positionals. The function's current __defaults__ are used.
int bind_function_args(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       PyObject **values, PyObject **kwargs) {
    FunctionObject *f = as_function(func);
    Py_ssize_t skip = f->spec->is_method ? 1 : 0;
    return bind_args(f->spec->params, args + skip, nargs - skip, kwnames, f->defaults, values, kwargs);
}

// The qualname is the type's qualname plus the spec name unless the spec gives one; "Outer.C" and
// "m" become "Outer.C.m". owner is set only for methods. The function replaces any existing
// attribute of the same name in the type dict.
int add_method(PyTypeObject *type, const FunctionSpec *spec, PyObject *defaults, PyObject *annotations,
               PyObject *context) {
    Ref module_name(PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__module__"));
    Ref type_qualname(PyType_GetQualName(type));
    if (!module_name || !type_qualname) return -1;
    Ref qualname(spec->qualname ? PyUnicode_FromString(spec->qualname)
                                : PyUnicode_FromFormat("%U.%s", type_qualname.get(), spec->name));
    if (!qualname) return -1;
    Ref func(make_function(spec, qualname.get(), module_name.get(), defaults, annotations, context,
                           spec->is_method ? type : nullptr));
    if (!func) return -1;
    return set_type_attr(type, spec->name, func.get());
}

}  // namespace pyrt
