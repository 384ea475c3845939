// vorda.bytemap.slotwell: the module body.
//
//     # import vorda.bytemap.slotwell  (after ambit, chunkery, moundkeeper, sharegate, grantledger)
//     __native_exports__ = {"NO_DEFAULT": <capsule "PyObject *">}
//     class _ByteMapBase: ...; class ByteMapEx(_ByteMapBase): ...; ...   # ten classes, fixed order
//     from time import perf_counter
//     __test__ = {}
//     # NO_DEFAULT (= object()) and NO_DEFAULT_BYTES (= b"") are native globals, not attributes:
//     # Python code meets them only as method defaults.
//
// The exec step takes part of its work from the classes, at two points, in one fixed order: the
// table `classes` below lists that order and what each class does there (ClassSteps, module_state.h).
#include "vorda/bytemap/slotwell/module_state.h"

#include "vorda/bytemap/slotwell/bound_views.h"
#include "vorda/bytemap/slotwell/byte_map.h"
#include "vorda/bytemap/slotwell/perf_toolkit.h"
#include "vorda/bytemap/slotwell/plain_maps.h"

#include "vorda/allocator_protocol/chunkery/chunkery.h"
#include "vorda/allocator_protocol/moundkeeper/moundkeeper.h"
#include "vorda/ambit/ambit.h"

using pyrt::Ref;

namespace slotwell {

// Set to None before the classes are readied and replaced by a fresh object() later in
// slotwell_body. Its address is exported while it still holds None, so the capsule names the
// variable rather than any one object.
PyObject *NO_DEFAULT = nullptr;
PyObject *NO_DEFAULT_BYTES = nullptr;
PyObject *module_object = nullptr;
Builtins builtins = {};

// These are null until import_variables binds each one to a variable of grantledger or sharegate.
// Every read after a successful import goes through the companion's own storage.
vorda::allocator_protocol **AP_DEFAULT_ALLOCATOR = nullptr;
int *SHAREGATE_ERRNO = nullptr;
vorda::allocator_protocol **AP_HEAP_ALLOCATOR = nullptr;
vorda::allocator_protocol **AP_SHM_ALLOCATOR = nullptr;

PyTypeObject *AllocatorProtocolType = nullptr;
PyTypeObject *AllocatorConfigContextType = nullptr;

// A real int goes straight to to_size_t. Any other object goes through its nb_int, whose result
// must itself be an int or a TypeError names the returned type. For example, 3.7 becomes int 3 and
// then 3.
int size_from_int(PyObject *o, size_t *out, bool index_too) {
    if (PyLong_Check(o)) return pyrt::to_size_t(o, out);
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (nb && nb->nb_int) {
        Ref n(nb->nb_int(o));
        if (!n) return -1;
        if (!PyLong_Check(n.get())) {
            PyErr_Format(PyExc_TypeError, pyrt::text::INT_RETURNED_NON_INT, Py_TYPE(n.get())->tp_name);
            return -1;
        }
        return pyrt::to_size_t(n.get(), out);
    }
    // nb_int wins over nb_index: an object with both goes through nb_int. index_too only admits an
    // object that has nb_index alone, and then the object itself goes to to_size_t. Anything else
    // is a TypeError.
    if (index_too && nb && nb->nb_index) return pyrt::to_size_t(o, out);
    PyErr_SetString(PyExc_TypeError, pyrt::text::INTEGER_REQUIRED);
    return -1;
}

namespace {

// Bound at import so that a missing or mismatched companion fails the import; never read after.
vorda::heap_allocator **C_ALLOCATOR = nullptr;
HeapAllocatorObject **ALLOCATOR = nullptr;
vorda::shm_allocator_ctx **SHAREGATE = nullptr;
AllocatorConfigContextObject **AP_FREELIST = nullptr;
AllocatorConfigContextObject **AP_LOCKED = nullptr;
AllocatorConfigContextObject **AP_LOCKFREE = nullptr;
AllocatorConfigContextObject **AP_SHARED = nullptr;

// The module's dotted name, given to PYRT_MODULE at the end of the file.
constexpr char FULL_NAME[] = "vorda.bytemap.slotwell";

// The ten classes, in the order the exec step readies them and adds their methods: each base
// before the classes derived from it.
ClassSteps (*const classes[])() = {
    byte_map_base_steps,
    byte_map_ex_steps,
    byte_map_ex_double_steps,
    byte_map_steps,
    bound_byte_map_base_steps,
    bound_byte_map_ex_steps,
    bound_byte_map_ex_double_steps,
    bound_byte_map_steps,
    bound_byte_set_steps,
    performance_test_toolkit_steps,
};

// Returns a new reference, or NULL with an exception set. PyObject_GetOptionalAttr reports a
// missing attribute as 0 with found left NULL, which this turns into NameError. Lookup errors of
// other kinds pass through unchanged.
PyObject *lookup_builtin(PyObject *builtins_module, const char *name) {
    Ref key(PyUnicode_InternFromString(name));
    PyObject *found = nullptr;
    if (!key || PyObject_GetOptionalAttr(builtins_module, key.get(), &found) < 0) return nullptr;
    if (!found) PyErr_Format(PyExc_NameError, pyrt::text::NAME_NOT_DEFINED, key.get());
    return found;
}

int lookup_builtins() {
    if (builtins.object) return 0;  // a retried import keeps what an earlier one found
    Ref module(PyImport_AddModuleRef("builtins"));
    if (!module) return -1;
    // Filling a local first leaves the global empty on any failure, so a retried import looks all
    // three names up again.
    Builtins found = {};
    if (!(found.object = lookup_builtin(module.get(), "object")) ||
        !(found.staticmethod = lookup_builtin(module.get(), "staticmethod")) ||
        !(found.super = lookup_builtin(module.get(), "super"))) {
        // Only object and staticmethod can be set here. The chain stops at the first failure, and
        // a super that was found means the whole chain succeeded.
        Py_XDECREF(found.object);
        Py_XDECREF(found.staticmethod);
        return -1;
    }
    builtins = found;
    return 0;
}

// The type table that the import also returns is not used. With slot, the new reference replaces
// whatever an earlier import left there. Without it, the reference is dropped at once, and the
// successful import is the only check.
template <class Object>
int bind_type(const char *module_name, const char *class_name, PyTypeObject **slot = nullptr) {
    void *table = nullptr;
    PyTypeObject *type = pyrt::import_type_with_table(module_name, class_name, sizeof(Object), &table);
    if (!type) return -1;
    if (slot) {
        Py_XSETREF(*slot, type);
    } else {
        Py_DECREF(type);
    }
    return 0;
}

int import_types() {
    // The builtin type is imported only so that PyHeapTypeObject's size is compared with it, and
    // it is released straight away.
    PyTypeObject *type_type = pyrt::import_type("builtins", "type", sizeof(PyHeapTypeObject));
    if (!type_type) return -1;
    Py_DECREF(type_type);
    constexpr char moundkeeper[] = "vorda.allocator_protocol.moundkeeper";
    constexpr char grantledger[] = "vorda.allocator_protocol.grantledger";
    // The || chain stops at the first type that fails to import, so the types after it stay
    // unbound and the exec step fails.
    return bind_type<EnvConfigContextObject>("vorda.ambit", "EnvConfigContext") < 0 ||
                   bind_type<MemoryBlockObject>("vorda.allocator_protocol.chunkery", "MemoryBlock") < 0 ||
                   bind_type<HeapMemoryPageObject>(moundkeeper, "HeapMemoryPage") < 0 ||
                   bind_type<HeapMemoryBlockObject>(moundkeeper, "HeapMemoryBlock") < 0 ||
                   bind_type<HeapAllocatorObject>(moundkeeper, "HeapAllocator") < 0 ||
                   bind_type<AllocatorConfigContextObject>(grantledger, "AllocatorConfigContext",
                                                           &AllocatorConfigContextType) < 0 ||
                   bind_type<AllocatorProtocolObject>(grantledger, "AllocatorProtocol",
                                                      &AllocatorProtocolType) < 0
               ? -1
               : 0;
}

int import_variables() {
    constexpr char moundkeeper[] = "vorda.allocator_protocol.moundkeeper";
    constexpr char grantledger[] = "vorda.allocator_protocol.grantledger";
    // Each call binds the address of the companion's own variable, checked against its signature
    // string. The chain stops at the first failure.
    return pyrt::import_variable(moundkeeper, "C_ALLOCATOR", &C_ALLOCATOR, "heap_allocator *") < 0 ||
                   pyrt::import_variable(moundkeeper, "ALLOCATOR", &ALLOCATOR,
                                         HEAP_ALLOCATOR_OBJECT_SIGNATURE) < 0 ||
                   pyrt::import_variable("vorda.allocator_protocol.sharegate", "SHAREGATE", &SHAREGATE,
                                         "shm_allocator_ctx *") < 0 ||
                   pyrt::import_variable("vorda.allocator_protocol.sharegate", "SHAREGATE_ERRNO",
                                         &SHAREGATE_ERRNO, "int") < 0 ||
                   pyrt::import_variable(grantledger, "AP_DEFAULT_ALLOCATOR", &AP_DEFAULT_ALLOCATOR,
                                         SCHEMATIC_SIGNATURE) < 0 ||
                   pyrt::import_variable(grantledger, "AP_HEAP_ALLOCATOR", &AP_HEAP_ALLOCATOR,
                                         SCHEMATIC_SIGNATURE) < 0 ||
                   pyrt::import_variable(grantledger, "AP_SHM_ALLOCATOR", &AP_SHM_ALLOCATOR,
                                         SCHEMATIC_SIGNATURE) < 0 ||
                   pyrt::import_variable(grantledger, "AP_FREELIST", &AP_FREELIST, CONFIG_CONTEXT_SIGNATURE) <
                       0 ||
                   pyrt::import_variable(grantledger, "AP_LOCKED", &AP_LOCKED, CONFIG_CONTEXT_SIGNATURE) <
                       0 ||
                   pyrt::import_variable(grantledger, "AP_LOCKFREE", &AP_LOCKFREE, CONFIG_CONTEXT_SIGNATURE) <
                       0 ||
                   pyrt::import_variable(grantledger, "AP_SHARED", &AP_SHARED, CONFIG_CONTEXT_SIGNATURE) < 0
               ? -1
               : 0;
}

int bind_perf_counter(PyObject *module) {
    Ref time(PyImport_ImportModule("time"));
    if (!time) return -1;
    Ref perf_counter(PyObject_GetAttrString(time.get(), "perf_counter"));
    // Only AttributeError becomes ImportError, matching what `from time import perf_counter`
    // raises. Any other failure keeps its own exception.
    if (!perf_counter) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ImportError, "cannot import name 'perf_counter' from 'time'");
        }
        return -1;
    }
    // PyModule_AddObjectRef takes its own reference, and the Ref drops this one on return.
    return PyModule_AddObjectRef(module, "perf_counter", perf_counter.get());
}

// Threads of the free-threaded build that call the classes and their methods would otherwise
// contend on those objects' reference counts.
void defer_refcounts(PyObject *module) {
    PyObject *dict = PyModule_GetDict(module);  // borrowed
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // Only static types that are already readied are touched. Heap types are skipped, and so
        // are module values that are not types, such as perf_counter.
        if (!PyType_Check(value) || !(reinterpret_cast<PyTypeObject *>(value)->tp_flags & Py_TPFLAGS_READY))
            continue;
        PyTypeObject *type = reinterpret_cast<PyTypeObject *>(value);
        if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) continue;
        PyUnstable_Object_EnableDeferredRefcount(value);
        Ref type_dict(PyType_GetDict(type));
        PyObject *name, *member;
        Py_ssize_t member_pos = 0;
        // A NULL type dict skips the member loop. The type itself has already been deferred by
        // then.
        while (type_dict && PyDict_Next(type_dict.get(), &member_pos, &name, &member)) {
            if (pyrt::is_native_function(member)) PyUnstable_Object_EnableDeferredRefcount(member);
        }
    }
}

// The order of steps matters. The builtins are found first, the classes are readied while the
// sentinels are still None, the companions are imported, and then the sentinels are made. Methods
// are added only after that, so method defaults can see the sentinels. Any failing step ends the
// exec with -1.
int slotwell_body(PyObject *module) {
    module_object = module;
    if (lookup_builtins() < 0) return -1;

    // Py_XSETREF drops whatever an earlier, failed import left in either global.
    Py_XSETREF(NO_DEFAULT, Py_NewRef(Py_None));
    Py_XSETREF(NO_DEFAULT_BYTES, Py_NewRef(Py_None));
    if (pyrt::export_variable(module, "NO_DEFAULT", &NO_DEFAULT, "PyObject *") < 0) return -1;

    // Classes are readied in table order, so each base is readied before the classes derived from
    // it. The first failure ends the exec.
    for (ClassSteps (*steps)() : classes) {
        if (steps().ready(module) < 0) return -1;
    }
    if (pyrt::ready_generator_type() < 0) return -1;

    if (import_types() < 0 || import_variables() < 0) return -1;
    if (bind_perf_counter(module) < 0) return -1;

    // builtins.object comes from the builtins module, so the sentinel is a plain object() that no
    // Python code can recreate. Py_SETREF releases the None held until now.
    Ref sentinel(PyObject_CallNoArgs(builtins.object));
    if (!sentinel) return -1;
    Py_SETREF(NO_DEFAULT, sentinel.release());
    if (pyrt::show_default_as(NO_DEFAULT, "NO_DEFAULT") < 0) return -1;
    Py_SETREF(NO_DEFAULT_BYTES, PyBytes_FromStringAndSize(nullptr, 0));
    if (!NO_DEFAULT_BYTES) return -1;

    // steps() is called a second time for the method pass. A class whose add_methods is null is
    // skipped.
    for (ClassSteps (*steps)() : classes) {
        const ClassSteps c = steps();
        if (c.add_methods && c.add_methods(module) < 0) return -1;
    }
    // This runs after the methods are added, so the native functions they put into each type's
    // dict are deferred too.
    defer_refcounts(module);

    Ref test(PyDict_New());
    // __test__ starts as an empty dict, and only the module keeps a reference once the Ref drops
    // its own.
    return test ? PyModule_AddObjectRef(module, "__test__", test.get()) : -1;
}

}  // namespace
}  // namespace slotwell

// slotwell_body is the step that fills the module, and FULL_NAME is the name given to it.
PYRT_MODULE(slotwell, slotwell::FULL_NAME, nullptr, slotwell::slotwell_body)
