// The extension runtime shared by every module of the package.
//
// What a module gets from here, in the order a module uses it:
//
//   text::...
//       the texts several modules show (binding and conversion errors, the pickling refusal).
//   PYRT_MODULE(name, "vorda.x.name", doc, body)
//       defines PyInit_<name>: a multi-phase definition whose create step admits one interpreter per
//       process and whose exec step runs the common preamble (re-initialisation guard, GIL
//       declaration, __builtins__, version warning, sys.modules registration) and then `body`.
//   export_variable / import_variable / import_type / set_method_table / method_table
//       the binding between modules: named capsules in a module dictionary of exported native
//       variables, type imports with their object-size check, native method tables on types.
//   Params + bind_args
//       vectorcall argument binding with the package's TypeError texts.
//   to_size_t / to_uint64 / check_exact_type
//       the conversions and exact-type checks of Python-callable parameters.
//   new_function
//       a native function object (name, qualname, module, doc, defaults, annotations, a real code
//       object for inspect.signature) that binds as a method on instances.
//   ClassSpec + ready_class
//       one description per static class, read by the one function that readies and binds it.
//   InitSpec + init_slot / init_method / init_vectorcall
//       the one way tp_init, a class's vectorcall and a native __init__ bind and initialise.
//   build_class / refuse_pickling / find_override + dispatch_override / set_class_signature
//       classes made the way a class statement makes them, the pickling refusal every extension
//       class installs, the dispatch to Python-level overrides of natively callable methods, and
//       the constructor signature that inspect.signature and help() show.
//   GeneratorSpec + new_generator
//       a native generator object (__name__, __qualname__, close) driven by a step function.
//
// Errors travel as return codes plus the interpreter's error indicator; no C++ exception ever
// crosses into the C API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

// The free-threaded object layout that the package's stated object sizes assume. The layout check
// build compiles every module with Py_GIL_DISABLED against the same headers to hold them to it.
#if defined(VORDA_FT_LAYOUT_CHECK) && !defined(Py_GIL_DISABLED)
#error "the free-threaded layout check must compile with Py_GIL_DISABLED"
#endif
#ifdef Py_GIL_DISABLED
static_assert(sizeof(PyObject) == 32);
static_assert(sizeof(PyDictObject) == 64);
static_assert(sizeof(PySetObject) == 216);
static_assert(sizeof(PyHeapTypeObject) == 960);
#endif

namespace pyrt {

// ---------------------------------------------------------------------------------------------
// Texts that several modules show, each written here once

namespace text {
inline constexpr char INTEGER_REQUIRED[] = "an integer is required";
inline constexpr char INT_RETURNED_NON_INT[] = "__int__ returned non-int (type %.200s)";
inline constexpr char UNEXPECTED_KEYWORD[] = "%s() got an unexpected keyword argument '%U'";
inline constexpr char MULTIPLE_VALUES[] = "%s() got multiple values for keyword argument '%U'";
inline constexpr char INCORRECT_TYPE[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
// A module global looked up at call time (perf_counter, the module body's names) that is gone.
inline constexpr char NAME_NOT_DEFINED[] = "name '%U' is not defined";
// Filled with "deletion" and the type's full name.
inline constexpr char SUBSCRIPT_NOT_SUPPORTED[] = "Subscript %.10s not supported by %.200s";
inline constexpr char DICT_CHANGED_SIZE[] = "dictionary changed size during iteration";
// The refusal of a class whose state lives in native memory that a pickle cannot carry; a class
// whose refusal names the field that cannot be converted passes its own text instead.
inline constexpr char NO_DEFAULT_REDUCE[] = "no default __reduce__ due to non-trivial __cinit__";
}  // namespace text

// ---------------------------------------------------------------------------------------------
// Owned references

// Holds one strong reference and releases it when it goes out of scope.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject *owned) : p_(owned) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref borrow(PyObject *borrowed) { return Ref(Py_XNewRef(borrowed)); }

    PyObject *get() const { return p_; }
    PyObject *release() { return std::exchange(p_, nullptr); }
    void reset(PyObject *owned = nullptr) { Py_XDECREF(std::exchange(p_, owned)); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    PyObject *p_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Module definition

struct ModuleInfo {
    const char *name;       // "grantledger": the definition's name and the guard's messages
    const char *full_name;  // "vorda.allocator_protocol.grantledger"
    const char *doc;        // module docstring or nullptr
    // Everything after the common preamble: publishing, types, imports, the module body.
    // Returns 0, or -1 with an exception set (an ImportError "init <full name>" is raised when
    // it fails without one).
    int (*body)(PyObject *module);

    // Filled by the runtime.
    PyModuleDef def{};
    PyModuleDef_Slot slots[4]{};
    PyObject *module = nullptr;   // the module object the guard keeps (borrowed; lives forever)
    int64_t interpreter_id = -1;  // the one interpreter this module may load into
};

PyObject *init_module(ModuleInfo &info);

// The interpreter-version check of the exec step, split out so it can be exercised with any
// version: warns (no explicit category) unless major.minor is 3.14. Returns -1 only when the
// warning was turned into an error.
int warn_version_mismatch(const char *full_name, int runtime_major, int runtime_minor);

// Adds the traceback entry "<funcname>" (file "<filename>") to the pending exception.
void add_traceback(const char *funcname, const char *filename, int lineno);

// Adds a note (BaseException.add_note, PyUnicode_FromFormat's format) to the pending exception:
// what caused it and what to do about it, where the message itself is fixed. The exception stays
// as it was, without the note, when the note cannot be made.
void add_note(const char *format, ...);

#define PYRT_MODULE(NAME, FULL_NAME, DOC, BODY)                                \
    static ::pyrt::ModuleInfo NAME##_module_info{#NAME, FULL_NAME, DOC, BODY}; \
    PyMODINIT_FUNC PyInit_##NAME(void) { return ::pyrt::init_module(NAME##_module_info); }

// ---------------------------------------------------------------------------------------------
// Binding between modules

// Module attribute that holds the dictionary of exported native variables.
inline constexpr const char *EXPORTS_ATTR = "__native_exports__";
// Type-dictionary key of a class's native method table capsule.
inline constexpr const char *METHOD_TABLE_KEY = "__native_table__";

// The one rule for signatures of variables that point to an extension object.
#define PYRT_OBJECT_SIGNATURE(CLASS) "struct " #CLASS "Object *"

// Stores a capsule of `address`, named by `signature`, under `name` in the module's dictionary
// of exported native variables (creating that dictionary when absent).
int export_variable(PyObject *module, const char *name, void *address, const char *signature);

// Imports `module_name` and binds the exported variable `name`: *slot receives the exporter's
// variable address. ImportError when it is missing, TypeError when its signature differs.
int import_variable(const char *module_name, const char *name, void **slot, const char *signature);

template <class T>
int import_variable(const char *module_name, const char *name, T **slot, const char *signature) {
    void *address = nullptr;
    if (import_variable(module_name, name, &address, signature) < 0) return -1;
    *slot = static_cast<T *>(address);
    return 0;
}

// Imports `module_name` and returns a new reference to its class `class_name`, checked to be a
// type whose object size is at least `expected_size` (a larger one only warns).
PyTypeObject *import_type(const char *module_name, const char *class_name, Py_ssize_t expected_size);

// Publishes / reads a class's native method table in its type dictionary.
int set_method_table(PyTypeObject *type, void *table);
void *method_table(PyTypeObject *type);  // nullptr + RuntimeError when missing or invalid

// import_type followed by method_table.
PyTypeObject *import_type_with_table(const char *module_name, const char *class_name,
                                     Py_ssize_t expected_size, void **table);

// ---------------------------------------------------------------------------------------------
// Class descriptions
//
//     ready_class(module, {.type = &ByteMapType, .name = "vorda.bytemap.slotwell.ByteMap",
//                          .basicsize = sizeof(ByteMapObject), .flags = Py_TPFLAGS_DEFAULT, ...});
//
// Every static class of the package is described once, in type-slot order, and readied by
// ready_class: it fills the type's slots from the description, readies it, publishes the native
// method table, binds the class as the module attribute named by the last part of `name` and
// installs the pickling refusal. With module nullptr the class is a helper type that is only
// readied (no attribute, table or refusal). Slots left out stay empty, for PyType_Ready to
// inherit.
struct ClassSpec {
    PyTypeObject *type;
    const char *name;  // the full dotted name
    Py_ssize_t basicsize;
    destructor dealloc = nullptr;
    reprfunc repr = nullptr;
    PyNumberMethods *as_number = nullptr;
    PySequenceMethods *as_sequence = nullptr;
    PyMappingMethods *as_mapping = nullptr;
    PyBufferProcs *as_buffer = nullptr;
    unsigned long flags = Py_TPFLAGS_DEFAULT;
    const char *doc = nullptr;
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
    getiterfunc iter = nullptr;
    PyMemberDef *members = nullptr;
    PyGetSetDef *getset = nullptr;
    PyTypeObject *base = nullptr;  // object when nullptr
    initproc init = nullptr;
    newfunc new_ = nullptr;
    freefunc free = nullptr;
    vectorcallfunc vectorcall = nullptr;
    void *table = nullptr;                           // the native method table, when the class has one
    const char *pickling = text::NO_DEFAULT_REDUCE;  // the refusal's text
};

int ready_class(PyObject *module, const ClassSpec &spec);

// ---------------------------------------------------------------------------------------------
// Argument binding

// The parameters of a Python-callable function. For methods `self` is not among them.
struct Params {
    const char *func_name;     // used in the messages
    const char *const *names;  // parameter names, in order
    Py_ssize_t count;          // number of named parameters
    Py_ssize_t required;       // leading parameters that have no default
    const char *var_keywords;  // name of **kwargs, or nullptr when not accepted
    // Name of *args, or nullptr when not accepted; shown in the signature only: bind_args does
    // not bind it, and an implementation that takes *args reads them itself.
    const char *var_positional = nullptr;
};

// Binds vectorcall arguments to `params`. values[i] receives a borrowed reference: the argument,
// else defaults[i - (count - ndefaults)], ndefaults being the size of the defaults tuple (0 when
// it is nullptr), else nullptr (an optional parameter without a default). When
// params.var_keywords is set, *kwargs receives a new dict of the remaining keywords. Returns 0 or
// -1 with TypeError set.
int bind_args(const Params &params, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
              PyObject *defaults, PyObject **values, PyObject **kwargs = nullptr);

// bind_args for the tuple-and-dict calling form of tp_new and tp_init; kwds may be nullptr.
int bind_tuple_args(const Params &params, PyObject *args, PyObject *kwds, PyObject *defaults,
                    PyObject **values, PyObject **kwargs = nullptr);

// TypeError "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
void raise_arg_count(const char *func_name, bool exact, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given);

// ---------------------------------------------------------------------------------------------
// Conversions and checks

int to_size_t(PyObject *o, size_t *out);
int to_uint64(PyObject *o, uint64_t *out);

// TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" unless o is
// exactly of `type` (or None when none_ok). Returns 0 or -1.
int check_exact_type(PyObject *o, PyTypeObject *type, const char *param, bool none_ok);
// The same check and text for a parameter that admits subclasses of `type` too.
int check_instance_type(PyObject *o, PyTypeObject *type, const char *param, bool none_ok);

// ---------------------------------------------------------------------------------------------
// Native function objects

// Called with the function object itself; for methods args[0] is self.
using NativeImpl = PyObject *(*)(PyObject * func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

struct FunctionSpec {
    const char *name;
    const char *qualname;  // "Class.method" or the name
    const char *doc;       // nullptr for none
    NativeImpl impl;
    Params params;   // parameters after self
    bool is_method;  // takes self as its first positional argument
    // For the namespace of a class made like a class statement: self is an ordinary first
    // parameter (named in params, counted in the binding messages, not type-checked), and the
    // function binds to instances on attribute access as a Python function does.
    bool binds = false;
};

// A new native function object. `module_name` is its __module__, `defaults` a tuple or nullptr,
// `annotations` a dict or nullptr, `context` any object the implementation wants to reach
// (through function_context), kept alive by the function.
PyObject *new_function(const FunctionSpec *spec, PyObject *module_name, PyObject *defaults,
                       PyObject *annotations, PyObject *context);

const FunctionSpec *function_spec(PyObject *func);
PyObject *function_context(PyObject *func);   // borrowed
PyObject *function_defaults(PyObject *func);  // borrowed tuple or nullptr
bool is_native_function(PyObject *o);

// Makes inspect.signature (and so help()) show `text` for a default that is `marker`, an object
// whose repr says nothing (a bare object()), in every native function; __defaults__ keeps the
// marker itself. The marker is kept for the life of the process.
int show_default_as(PyObject *marker, const char *text);

// bind_args with the function's own parameters and current __defaults__; skips self for methods.
int bind_function_args(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       PyObject **values, PyObject **kwargs = nullptr);

// Puts a new native method `spec` into type's dictionary (static types included).
int add_method(PyTypeObject *type, const FunctionSpec *spec, PyObject *defaults = nullptr,
               PyObject *annotations = nullptr, PyObject *context = nullptr);

// ---------------------------------------------------------------------------------------------
// Initialisation: the one bridge from tp_init, a class's own vectorcall and a native __init__
// method to the class's initialiser
//
//     class C:
//         def __init__(self, a, b=DEFAULT, **kwargs):   # InitSpec{params, &init_function, init}
//             init(self, [a, b], kwargs)
//
// All three bind the same parameters and so raise the same binding errors. When the class keeps
// its __init__ function (made with init_method) in *function, that function's current
// __defaults__ fill the parameters left out; a parameter that has none reaches init as nullptr,
// for init to apply its native default.

struct InitSpec {
    Params params;        // __init__'s parameters after self
    PyObject **function;  // where the class keeps its native __init__, or nullptr
    // values[i] borrowed or nullptr; kwargs a dict of the remaining keywords when params takes
    // them, else nullptr. 0, or -1 with an exception.
    int (*init)(PyObject *self, PyObject *const *values, PyObject *kwargs);
};

inline PyObject *init_defaults(const InitSpec &spec) {
    return spec.function && *spec.function ? function_defaults(*spec.function) : nullptr;
}

template <const InitSpec &Spec>
inline constexpr Py_ssize_t init_value_count = Spec.params.count > 0 ? Spec.params.count : 1;

// tp_init.
template <const InitSpec &Spec>
int init_slot(PyObject *self, PyObject *args, PyObject *kwds) {
    PyObject *values[init_value_count<Spec>];
    PyObject *kwargs = nullptr;
    if (bind_tuple_args(Spec.params, args, kwds, init_defaults(Spec), values,
                        Spec.params.var_keywords ? &kwargs : nullptr) < 0)
        return -1;
    Ref owned(kwargs);
    return Spec.init(self, values, kwargs);
}

// The implementation of the class's native __init__ method.
template <const InitSpec &Spec>
PyObject *init_method(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *values[init_value_count<Spec>];
    PyObject *kwargs = nullptr;
    if (bind_function_args(func, args, nargs, kwnames, values, Spec.params.var_keywords ? &kwargs : nullptr) <
        0)
        return nullptr;
    Ref owned(kwargs);
    if (Spec.init(args[0], values, kwargs) < 0) return nullptr;
    Py_RETURN_NONE;
}

// tp_vectorcall: calling the class itself binds, makes the object with New (a tp_new that ignores
// its arguments) and initialises it straight from the argument vector. tp_vectorcall is not
// inherited, so Python subclasses take the ordinary new-then-init path through init_slot.
template <const InitSpec &Spec, newfunc New>
PyObject *init_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *values[init_value_count<Spec>];
    PyObject *kwargs = nullptr;
    if (bind_args(Spec.params, args, PyVectorcall_NARGS(nargsf), kwnames, init_defaults(Spec), values,
                  Spec.params.var_keywords ? &kwargs : nullptr) < 0)
        return nullptr;
    Ref owned(kwargs);
    Ref self(New(reinterpret_cast<PyTypeObject *>(type), nullptr, nullptr));
    if (!self || Spec.init(self.get(), values, kwargs) < 0) return nullptr;
    return self.release();
}

// ---------------------------------------------------------------------------------------------
// Classes

// Creates a class the way a class statement does: metaclass from the bases, __prepare__, then
// metaclass(name, bases, namespace) with __module__ and __qualname__ (and __doc__ when given) set.
PyObject *build_class(const char *name, const char *qualname, PyObject *module_name, PyObject *bases,
                      PyObject *namespace_dict, const char *doc);

// Installs __reduce__(self) and __setstate__(self, state) that raise TypeError(message).
int refuse_pickling(PyTypeObject *type, const char *message = text::NO_DEFAULT_REDUCE);

// For methods callable natively and from Python: when self's class is a Python subclass (or its
// instances carry a dict), looks `name` up on self and returns a new reference to what it found
// if that is anything but the class's own native method `impl`. Returns nullptr without an error
// when there is no override, nullptr with an error when the lookup failed.
PyObject *find_override(PyObject *self, PyObject *name, NativeImpl impl);

// The one override dispatch of such a method, for its native table slot:
//
//     if type(self) overrides name:  return via_override(self.name)   # calls it, converts
//     else:                          return native()
//
// and `error` when the lookup fails. via_override receives the override (borrowed).
template <class Native, class ViaOverride>
std::invoke_result_t<Native> dispatch_override(PyObject *self, PyObject *name, NativeImpl impl,
                                               std::invoke_result_t<Native> error, Native &&native,
                                               ViaOverride &&via_override) {
    Ref override(find_override(self, name, impl));
    if (override) return via_override(override.get());
    if (PyErr_Occurred()) return error;
    return native();
}

// callable(*args), where an argument that could not be made (nullptr) fails the call with its
// pending exception. New reference or nullptr.
inline PyObject *call_made(PyObject *callable, std::initializer_list<PyObject *> args) {
    for (PyObject *a : args)
        if (!a) return nullptr;
    return PyObject_Vectorcall(callable, args.begin(), args.size(), nullptr);
}

// Lets inspect.signature (and so help()) show a class's constructor parameters without touching
// its docstring: installs `__signature__`, the signature of `def f(<params>)` for the parameter
// list that `format` (PyUnicode_FromFormat) gives, such as "slot_capacity, init_capacity=%zu",
// made when first read. It answers for the class itself and
// for subclasses that define neither __init__ nor __new__; for other subclasses and for
// instances it is absent, so inspect reads what they define.
int set_class_signature(PyTypeObject *type, const char *format, ...);

// Sets an attribute of a static type's dictionary (type attribute writes are refused for them).
int set_type_attr(PyTypeObject *type, const char *name, PyObject *value);

// ---------------------------------------------------------------------------------------------
// Native generators
//
//     def keys(self):            # spec {"keys", "Map.keys", step, release}; source = self
//         while (x := step(gen)) is not None: yield x
//
// A generator calls `step` for each item. It ends when a step returns nullptr, with an error
// (raised to the caller) or without one (exhausted), and stays ended: later steps raise
// StopIteration. `release` runs exactly once, when the generator ends, is closed or goes away,
// whichever comes first; then the source is dropped. It must not rely on the source, which the
// cyclic collector may already have cleared.

struct GeneratorObject;

struct GeneratorSpec {
    const char *name;                         // __name__
    const char *qualname;                     // __qualname__
    PyObject *(*step)(GeneratorObject *gen);  // new reference, or nullptr (see above)
    void (*release)(GeneratorObject *gen);    // may be nullptr
};

struct GeneratorObject {
    PyObject_HEAD
    const GeneratorSpec *spec;  // a spec may be the first member of a larger struct of the caller
    PyObject *source;           // kept alive until the generator ends
    bool finished;
    alignas(8) unsigned char state[48];  // the step's own state, zero-filled at creation
};

template <class State>
State &generator_state(GeneratorObject *gen) {
    static_assert(sizeof(State) <= sizeof gen->state && alignof(State) <= 8);
    return *reinterpret_cast<State *>(gen->state);
}

int ready_generator_type();  // new_generator readies it too; idempotent
// A new generator of `spec` (static storage) over `source` (any object or nullptr).
PyObject *new_generator(const GeneratorSpec *spec, PyObject *source);

}  // namespace pyrt
