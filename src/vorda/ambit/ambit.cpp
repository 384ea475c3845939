// vorda.ambit: EnvConfigContext (see ambit.h for its Python equivalent).
#include "vorda/ambit/ambit.h"

#include "pyrt/pyrt.h"

using pyrt::Ref;

namespace {

// Only the header is set here; pyrt::ready_class in ambit_body fills in the rest, so nothing may
// use the type before the module body has run.
PyTypeObject EnvConfigContextType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Sound only for objects of EnvConfigContextType or a subclass; callers here get self from a bound
// method or after PyObject_TypeCheck.
EnvConfigContextObject *as_context(PyObject *op) { return reinterpret_cast<EnvConfigContextObject *>(op); }

// The base neither saves nor applies anything: what an override means is the subclass's business.
void base_activate(EnvConfigContextObject *) {}
void base_deactivate(EnvConfigContextObject *) {}

// __enter__ and __exit__ dispatch through an object's table pointer, so the table an object points
// at decides what activation and deactivation do.
EnvConfigContextTable base_table = {.c_activate = base_activate, .c_deactivate = base_deactivate};

PyObject *context_new(PyTypeObject *type, PyObject *, PyObject *) {
    // Both dicts are made here, before __init__, so an object whose __init__ never runs or fails
    // still has dicts for its members and traverse. If either PyDict_New fails, Ref drops self,
    // and dealloc clears whichever dict was made.
    Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    EnvConfigContextObject *c = as_context(self.get());
    c->table = &base_table;
    if (!(c->overrides = PyDict_New()) || !(c->saved_values = PyDict_New())) return nullptr;
    return self.release();
}

// The type is not visited: the class is static, and a Python subclass's own traverse visits its
// heap type before it calls this one (a second visit would count the type's reference twice).
int context_traverse(PyObject *op, visitproc visit, void *arg) {
    // Py_VISIT skips NULL, so fields already cleared by context_clear are passed over.
    Py_VISIT(as_context(op)->overrides);
    Py_VISIT(as_context(op)->saved_values);
    return 0;
}

int context_clear(PyObject *op) {
    Py_CLEAR(as_context(op)->overrides);
    Py_CLEAR(as_context(op)->saved_values);
    return 0;
}

void context_dealloc(PyObject *op) {
    // A Python subclass's own deallocator releases its type after calling this one.
    PyObject_GC_UnTrack(op);
    context_clear(op);
    Py_TYPE(op)->tp_free(op);
}

// values[0] is the bound overrides, or nullptr when it was left out; extra holds the keyword
// arguments. EnvConfigContext({"a": 1, "b": 2}, b=3) gives {"a": 1, "b": 3}, because the update
// runs after the copy. Copying leaves the caller's dict untouched. Both fields are replaced only
// after every step succeeded, so a failing re-init keeps the old dicts.
int context_init_with(PyObject *op, PyObject *const *values, PyObject *extra) {
    PyObject *overrides = env_config_overrides(values[0]);
    if (!overrides) return -1;
    Ref merged(overrides == Py_None ? PyDict_New() : PyDict_Copy(overrides));
    if (!merged || PyDict_Update(merged.get(), extra) < 0) return -1;
    Ref saved(PyDict_New());
    if (!saved) return -1;
    EnvConfigContextObject *c = as_context(op);
    Py_XSETREF(c->overrides, merged.release());
    Py_XSETREF(c->saved_values, saved.release());
    return 0;
}

constexpr pyrt::InitSpec context_init = {ENV_CONFIG_INIT_PARAMS, nullptr, context_init_with};

PyObject *enter_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (pyrt::bind_function_args(func, args, nargs, kwnames, nullptr) < 0) return nullptr;
    EnvConfigContextObject *self = as_context(args[0]);
    // c_activate returns nothing, so failure shows only as a pending exception. Returning self
    // binds the context itself in `with ctx as c`.
    self->table->c_activate(self);
    if (PyErr_Occurred()) return nullptr;
    return Py_NewRef(args[0]);
}

PyObject *exit_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *values[3];
    // The three exception arguments are bound into values and then ignored.
    if (pyrt::bind_function_args(func, args, nargs, kwnames, values) < 0) return nullptr;
    EnvConfigContextObject *self = as_context(args[0]);
    self->table->c_deactivate(self);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;  // never swallows the exception of the with-block
}

const char *const no_names[] = {nullptr};
const char *const exit_names[] = {"exc_type", "exc_value", "traceback"};
const pyrt::FunctionSpec enter_spec = {.name = "__enter__",
                                       .qualname = nullptr,
                                       .doc = "Activate the context: apply its overrides.",
                                       .impl = enter_impl,
                                       .params = {"__enter__", no_names, 0, 0, nullptr},
                                       .is_method = true};
const pyrt::FunctionSpec exit_spec = {.name = "__exit__",
                                      .qualname = nullptr,
                                      .doc = "Deactivate the context: restore what it saved.",
                                      .impl = exit_impl,
                                      .params = {"__exit__", exit_names, 3, 0, nullptr},
                                      .is_method = true};

// x | ctx and ctx | ctx: a new context of the left operand's class with the union of both
// operands' overrides (the right operand's values win).
PyObject *context_or(PyObject *left, PyObject *right) {
    // Returning NotImplemented lets Python try the other operand's reflected method before it
    // raises TypeError.
    if (!PyObject_TypeCheck(left, &EnvConfigContextType) || !PyObject_TypeCheck(right, &EnvConfigContextType))
        Py_RETURN_NOTIMPLEMENTED;
    PyObject *a = as_context(left)->overrides, *b = as_context(right)->overrides;
    // A field cleared to NULL becomes None, so the | raises TypeError rather than reading a null
    // pointer. {"a": 1} | {"a": 2, "b": 3} gives {"a": 2, "b": 3}.
    Ref merged(PyNumber_Or(a ? a : Py_None, b ? b : Py_None));
    if (!merged) return nullptr;
    // The members are writable, so overrides may hold any object; the check ensures that what is
    // spread as keywords below is a dict.
    if (!PyDict_Check(merged.get())) {
        PyErr_SetString(PyExc_TypeError, "overrides must be dicts");
        return nullptr;
    }
    Ref noargs(PyTuple_New(0));
    if (!noargs) return nullptr;
    // This is type(left)(**merged): the subclass's own __init__ runs, and every key must be a
    // string to pass as a keyword.
    return PyObject_Call(reinterpret_cast<PyObject *>(Py_TYPE(left)), noargs.get(), merged.get());
}

PyNumberMethods context_as_number = {.nb_or = context_or};

// With flags 0 both members are writable and deletable; reading a NULL field raises
// AttributeError.
PyMemberDef context_members[] = {
    {"overrides", Py_T_OBJECT_EX, offsetof(EnvConfigContextObject, overrides), 0, nullptr},
    {"saved_values", Py_T_OBJECT_EX, offsetof(EnvConfigContextObject, saved_values), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},  // sentinel
};

int ambit_body(PyObject *module) {
    if (pyrt::ready_class(
            module, {.type = &EnvConfigContextType,
                     .name = "vorda.ambit.EnvConfigContext",
                     .basicsize = sizeof(EnvConfigContextObject),
                     .dealloc = context_dealloc,
                     .as_number = &context_as_number,
                     .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                     .doc = "EnvConfigContext(dict overrides=None, **kwargs)",
                     .traverse = context_traverse,
                     .clear = context_clear,
                     .members = context_members,
                     .init = pyrt::init_slot<context_init>,
                     .new_ = context_new,
                     .table = &base_table,
                     .pickling = "self.overrides cannot be converted to a Python object for pickling"}) < 0)
        return -1;
    // The methods are added only after the class is ready. The result is -1 when the first add
    // fails, else the second add's result.
    return pyrt::add_method(&EnvConfigContextType, &enter_spec) < 0
               ? -1
               : pyrt::add_method(&EnvConfigContextType, &exit_spec);
}

}  // namespace

PYRT_MODULE(ambit, "vorda.ambit", nullptr, ambit_body)
