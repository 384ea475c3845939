// vorda.allocator_protocol.grantledger: the module body (see grantledger.h for what it defines).
//
// The schematics are 96-byte protocol headers without magic, used as templates:
//
//     schematic              with_lock with_shm with_freelist  shm_ctx    shm_root          heap
//     AP_DEFAULT_ALLOCATOR   1         0        1              SHAREGATE  SHAREGATE->root   C_ALLOCATOR
//     AP_SHM_ALLOCATOR       1         1        1              SHAREGATE  SHAREGATE->root   NULL
//     AP_HEAP_ALLOCATOR      1         0        1              NULL       NULL              C_ALLOCATOR
//
// with the companions' values at import (NULL back ends are accepted; a NULL shm_ctx is taken up
// from SHAREGATE by a context's activation once sharegate has made its context after all).
// Schematics and the four ready contexts live until the process ends. Their capsules are
// published before the values are made; importers read them through the capsules' addresses, at
// the time of use.
#include "vorda/allocator_protocol/grantledger/internal.h"
#include "vorda/allocator_protocol/grantledger/messages.h"

#include "vorda/allocator_protocol/chunkery/chunkery.h"
#include "vorda/allocator_protocol/moundkeeper/moundkeeper.h"

#include <cstdlib>
#include <initializer_list>

using pyrt::Ref;

namespace grantledger {

// Runs the module's exec step: it makes the interned constants, publishes the addresses of the
// seven exported variables, readies the two classes on ambit's EnvConfigContext, binds the
// companion modules' types and variables, then fills the three schematics and the four ready
// contexts. Variables are exported while they are still NULL or None, so the later steps fill
// slots that importers may already hold. SHAREGATE is read through its address at each use, so a
// shared context that sharegate makes after import can still be taken up by the schematics. The
// body stops at the first step that returns -1, and a retried import reuses the constants and
// schematic blocks made before.
vorda::allocator_protocol *AP_DEFAULT_ALLOCATOR = nullptr;
vorda::heap_allocator **c_allocator = nullptr;
vorda::shm_allocator_ctx **sharegate = nullptr;
Constants constants = {};

namespace {

vorda::allocator_protocol *AP_HEAP_ALLOCATOR = nullptr;
vorda::allocator_protocol *AP_SHM_ALLOCATOR = nullptr;
AllocatorConfigContextObject *AP_FREELIST = nullptr;
AllocatorConfigContextObject *AP_LOCKED = nullptr;
AllocatorConfigContextObject *AP_LOCKFREE = nullptr;
AllocatorConfigContextObject *AP_SHARED = nullptr;
HeapAllocatorObject **allocator_object = nullptr;           // moundkeeper ALLOCATOR: bound, not used
vorda::shm_allocator_ctx *(**sharegate_renew)() = nullptr;  // sharegate SHAREGATE_RENEW

}  // namespace

// If SHAREGATE holds no context and the renew hook was bound, sharegate is asked for one; that
// result is returned as it is and may still be NULL.
vorda::shm_allocator_ctx *shared_context() {
    vorda::shm_allocator_ctx *ctx = *sharegate;
    if (ctx == nullptr && sharegate_renew != nullptr) [[unlikely]]
        ctx = (*sharegate_renew)();
    return ctx;
}

// Returns early in the common case: there are no schematics yet, or the default one already has a
// shared back end.
void take_up_shared_context() {
    if (AP_DEFAULT_ALLOCATOR == nullptr || AP_DEFAULT_ALLOCATOR->shm_ctx != nullptr) [[likely]]
        return;
    vorda::shm_allocator_ctx *ctx = shared_context();
    if (ctx == nullptr) return;
    // AP_HEAP_ALLOCATOR is left out, so it never gains a shared back end, and a schematic whose
    // shm_ctx is already set keeps it.
    for (vorda::allocator_protocol *schematic : {AP_DEFAULT_ALLOCATOR, AP_SHM_ALLOCATOR}) {
        if (schematic == nullptr || schematic->shm_ctx != nullptr) continue;
        schematic->shm_root = vorda::c_shm_root(ctx);
        // shm_ctx is the field tested to decide that a schematic has a back end, so it is written
        // last, after shm_root.
        schematic->shm_ctx = ctx;
    }
}

namespace {

// Indexed by Key: keys[i] is made from key_texts[i], so these texts must stay in the enum's order,
// one for one.
constexpr const char *key_texts[KEY_COUNT] = {
    "locked",
    "shared",
    "freelist",
    "autopage_capacity",
    "autopage_capacity_max",
    "autopage_alignment",
    "heap.autopage_capacity",
    "heap.autopage_capacity_max",
    "heap.autopage_alignment",
    "shm.autopage_capacity",
    "shm.autopage_capacity_max",
    "shm.autopage_alignment",
    "pop",
};

// Made once: a retried import (after a failed one) keeps what an earlier attempt completed.
int build_constants() {
    // constants is only assigned whole, at the end, and super is its last value, so a non-NULL
    // super means every constant exists. A failed attempt leaves constants zeroed, and the next
    // attempt makes them all again.
    if (constants.super) return 0;
    Constants made = {};
    for (int i = 0; i < KEY_COUNT; ++i) {
        if (!(made.keys[i] = PyUnicode_InternFromString(key_texts[i]))) return -1;
    }
    if (!(made.zero_args = Py_BuildValue("(i)", 0)) ||
        !(made.kwnames_shared = Py_BuildValue("(s)", "shared")) ||
        !(made.kwnames_locked = Py_BuildValue("(s)", "locked")) ||
        !(made.kwnames_freelist = Py_BuildValue("(s)", "freelist")))
        return -1;
    Ref builtins(PyImport_AddModuleRef("builtins"));
    Ref name(builtins ? PyUnicode_FromString("super") : nullptr);
    // When builtins has no attribute super, this returns 0 and leaves made.super NULL; that case
    // gets the NameError below.
    if (!name || PyObject_GetOptionalAttr(builtins.get(), name.get(), &made.super) < 0) return -1;
    if (!made.super) {
        PyErr_Format(PyExc_NameError, pyrt::text::NAME_NOT_DEFINED, name.get());
        return -1;
    }
    constants = made;
    return 0;
}

// The four context slots that the exec step resets to None and later fills.
AllocatorConfigContextObject **const context_variables[] = {&AP_FREELIST, &AP_LOCKED, &AP_LOCKFREE,
                                                            &AP_SHARED};

int export_variables(PyObject *module) {
    // Each export publishes a variable's address under its signature, and the chain stops at the
    // first failure. The contexts are exported while they still hold None.
    return pyrt::export_variable(module, "AP_DEFAULT_ALLOCATOR", &AP_DEFAULT_ALLOCATOR, SCHEMATIC_SIGNATURE) <
                       0 ||
                   pyrt::export_variable(module, "AP_HEAP_ALLOCATOR", &AP_HEAP_ALLOCATOR,
                                         SCHEMATIC_SIGNATURE) < 0 ||
                   pyrt::export_variable(module, "AP_SHM_ALLOCATOR", &AP_SHM_ALLOCATOR, SCHEMATIC_SIGNATURE) <
                       0 ||
                   pyrt::export_variable(module, "AP_FREELIST", &AP_FREELIST, CONFIG_CONTEXT_SIGNATURE) < 0 ||
                   pyrt::export_variable(module, "AP_LOCKED", &AP_LOCKED, CONFIG_CONTEXT_SIGNATURE) < 0 ||
                   pyrt::export_variable(module, "AP_LOCKFREE", &AP_LOCKFREE, CONFIG_CONTEXT_SIGNATURE) < 0 ||
                   pyrt::export_variable(module, "AP_SHARED", &AP_SHARED, CONFIG_CONTEXT_SIGNATURE) < 0
               ? -1
               : 0;
}

// Types that are only bound: the import fails when one is missing or smaller than its struct.
int bind_companion_type(const char *module_name, const char *class_name, Py_ssize_t size) {
    // Only the check matters here: the type's table is not kept, and Ref drops the type reference
    // on return.
    void *table = nullptr;
    Ref type(
        reinterpret_cast<PyObject *>(pyrt::import_type_with_table(module_name, class_name, size, &table)));
    return type ? 0 : -1;
}

int bind_companions() {
    constexpr const char moundkeeper[] = "vorda.allocator_protocol.moundkeeper";
    if (bind_companion_type("vorda.allocator_protocol.chunkery", "MemoryBlock", sizeof(MemoryBlockObject)) <
            0 ||
        bind_companion_type(moundkeeper, "HeapMemoryPage", sizeof(HeapMemoryPageObject)) < 0 ||
        bind_companion_type(moundkeeper, "HeapMemoryBlock", sizeof(HeapMemoryBlockObject)) < 0 ||
        bind_companion_type(moundkeeper, "HeapAllocator", sizeof(HeapAllocatorObject)) < 0)
        return -1;
    // Only addresses are stored, and their values are read at each use. ALLOCATOR is bound so that
    // the import fails without it.
    if (pyrt::import_variable(moundkeeper, "C_ALLOCATOR", &c_allocator, "heap_allocator *") < 0 ||
        pyrt::import_variable(moundkeeper, "ALLOCATOR", &allocator_object, HEAP_ALLOCATOR_OBJECT_SIGNATURE) <
            0)
        return -1;
    constexpr const char sharegate_module[] = "vorda.allocator_protocol.sharegate";
    // SHAREGATE_RENEW is imported only after SHAREGATE succeeds, and its result is this function's
    // result.
    return pyrt::import_variable(sharegate_module, "SHAREGATE", &sharegate, "shm_allocator_ctx *") < 0
               ? -1
               : pyrt::import_variable(sharegate_module, "SHAREGATE_RENEW", &sharegate_renew,
                                       "shm_allocator_ctx *(*)(void)");
}

// A zeroed 96-byte template (the same block again on a retried import), or NULL with MemoryError.
vorda::allocator_protocol *new_schematic(vorda::allocator_protocol *&slot) {
    // On a retry the existing block is zeroed in place, so an importer already holding the
    // exported address keeps seeing the same block.
    if (slot) {
        *slot = {};
    } else {
        slot = static_cast<vorda::allocator_protocol *>(std::calloc(1, sizeof(vorda::allocator_protocol)));
        if (!slot) PyErr_NoMemory();
    }
    return slot;
}

int build_schematics() {
    // The back ends are read once, here. A NULL SHAREGATE gives NULL for both shm_ctx and
    // shm_root, and take_up_shared_context can fill them in later.
    vorda::shm_allocator_ctx *shm = *sharegate;
    vorda::shm_root_region *root = shm ? vorda::c_shm_root(shm) : nullptr;
    vorda::heap_allocator *heap = *c_allocator;
    vorda::allocator_protocol *s;
    if (!(s = new_schematic(AP_DEFAULT_ALLOCATOR))) return -1;
    s->with_lock = vorda::AP_ALLOC_WITH_LOCK;
    s->with_shm = vorda::AP_ALLOC_WITH_SHM;
    s->with_freelist = vorda::AP_ALLOC_WITH_FREELIST;
    s->shm_ctx = shm;
    s->shm_root = root;
    s->heap = heap;
    if (!(s = new_schematic(AP_SHM_ALLOCATOR))) return -1;
    // AP_SHM_ALLOCATOR's heap, and AP_HEAP_ALLOCATOR's shm_ctx and shm_root, stay NULL because
    // new_schematic zeroed them.
    s->with_lock = s->with_shm = s->with_freelist = 1;
    s->shm_ctx = shm;
    s->shm_root = root;
    if (!(s = new_schematic(AP_HEAP_ALLOCATOR))) return -1;
    s->with_lock = s->with_freelist = 1;
    s->heap = heap;
    return 0;
}

// AllocatorConfigContext(<kwname>=value) into *variable, in place of its None.
int make_context(AllocatorConfigContextObject **variable, PyObject *kwnames, PyObject *value) {
    // No positional arguments are passed, and kwnames names the one keyword whose value is
    // args[0]. For example, AP_LOCKFREE is AllocatorConfigContext(locked=False).
    PyObject *args[] = {value};
    PyObject *context =
        PyObject_Vectorcall(reinterpret_cast<PyObject *>(&AllocatorConfigContextType), args, 0, kwnames);
    if (!context) return -1;
    // The reference to None put there by grantledger_body is released.
    Py_SETREF(*variable, reinterpret_cast<AllocatorConfigContextObject *>(context));
    return 0;
}

int add_context(PyObject *module, const char *name, AllocatorConfigContextObject *context) {
    // The module gets its own new reference, and the variable keeps its own.
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject *>(context));
}

int grantledger_body(PyObject *module) {
    if (build_constants() < 0) return -1;
    // Each slot holds an object before it is exported. Py_XSETREF also releases a context left by
    // an earlier attempt.
    for (AllocatorConfigContextObject **variable : context_variables)
        Py_XSETREF(*variable, reinterpret_cast<AllocatorConfigContextObject *>(Py_NewRef(Py_None)));
    if (export_variables(module) < 0) return -1;

    void *env_table = nullptr;
    PyTypeObject *env_type =  // kept for good: the base of AllocatorConfigContext
        pyrt::import_type_with_table("vorda.ambit", "EnvConfigContext", sizeof(EnvConfigContextObject),
                                     &env_table);
    // bind_companions must run before build_schematics, which reads C_ALLOCATOR and SHAREGATE
    // through the addresses bound here.
    if (!env_type ||
        ready_config_context(module, env_type, static_cast<EnvConfigContextTable *>(env_table)) < 0 ||
        ready_allocator_protocol(module) < 0 || bind_companions() < 0)
        return -1;

    if (build_schematics() < 0) return -1;
    // The contexts are built only after the schematics exist, because initialising a context binds
    // it to a schematic.
    if (make_context(&AP_SHARED, constants.kwnames_shared, Py_True) < 0 ||
        make_context(&AP_LOCKED, constants.kwnames_locked, Py_True) < 0 ||
        make_context(&AP_LOCKFREE, constants.kwnames_locked, Py_False) < 0 ||
        make_context(&AP_FREELIST, constants.kwnames_freelist, Py_True) < 0)
        return -1;
    if (add_context(module, "AP_SHARED", AP_SHARED) < 0 || add_context(module, "AP_LOCKED", AP_LOCKED) < 0 ||
        add_context(module, "AP_LOCKFREE", AP_LOCKFREE) < 0 ||
        add_context(module, "AP_FREELIST", AP_FREELIST) < 0)
        return -1;
    // __test__ is an empty dict.
    Ref test(PyDict_New());
    return test ? PyModule_AddObjectRef(module, "__test__", test.get()) : -1;
}

}  // namespace

}  // namespace grantledger

// Registers grantledger_body as the exec step of vorda.allocator_protocol.grantledger.
PYRT_MODULE(grantledger, "vorda.allocator_protocol.grantledger", nullptr, grantledger::grantledger_body)
