// What the module body (grantledger.cpp) shares with its two classes (protocol_object.cpp,
// config_context.cpp): the exported schematics, the bound companion variables, the constants
// made in the exec step, and the routines that make the classes ready.
#pragma once

#include "vorda/allocator_protocol/grantledger/grantledger.h"

namespace grantledger {

// Exported schematics; allocated once by the exec step and never freed.
extern vorda::allocator_protocol *AP_DEFAULT_ALLOCATOR;

// Addresses of the companions' exported variables, read at each use: the values behind them
// are whatever those modules hold at that moment.
extern vorda::heap_allocator **c_allocator;   // moundkeeper C_ALLOCATOR
extern vorda::shm_allocator_ctx **sharegate;  // sharegate SHAREGATE

// SHAREGATE for a shared construction: sharegate is asked to make its context again (it does so
// at most once a second) while there is none, so that a failure at import is not kept.
vorda::shm_allocator_ctx *shared_context();
// Gives AP_DEFAULT_ALLOCATOR and AP_SHM_ALLOCATOR SHAREGATE as their shared back end (shm_ctx and
// shm_root) when they have none and SHAREGATE now has a context; a context's activation calls it
// before its writes.
void take_up_shared_context();

// Names of the overrides and of the saved values, in the order the Python objects are made.
enum Key {
    KEY_LOCKED,
    KEY_SHARED,
    KEY_FREELIST,
    KEY_AUTOPAGE_CAPACITY,
    KEY_AUTOPAGE_CAPACITY_MAX,
    KEY_AUTOPAGE_ALIGNMENT,
    KEY_HEAP_AUTOPAGE_CAPACITY,
    KEY_HEAP_AUTOPAGE_CAPACITY_MAX,
    KEY_HEAP_AUTOPAGE_ALIGNMENT,
    KEY_SHM_AUTOPAGE_CAPACITY,
    KEY_SHM_AUTOPAGE_CAPACITY_MAX,
    KEY_SHM_AUTOPAGE_ALIGNMENT,
    KEY_POP,  // the method name of saved_values.pop
    KEY_COUNT,
};

// The exec step's constants; made once per process and kept.
struct Constants {
    PyObject *keys[KEY_COUNT];
    PyObject *zero_args;       // (0,): the construction of c_from_protocol
    PyObject *kwnames_shared;  // ("shared",), ("locked",), ("freelist",): the ready contexts
    PyObject *kwnames_locked;
    PyObject *kwnames_freelist;
    PyObject *super;  // builtins.super, for the initialiser
};
extern Constants constants;

extern PyTypeObject AllocatorProtocolType;
extern PyTypeObject AllocatorConfigContextType;

// Readies the class, publishes its table, binds it as a module attribute and refuses pickling.
int ready_allocator_protocol(PyObject *module);
int ready_config_context(PyObject *module, PyTypeObject *base, EnvConfigContextTable *base_table);

}  // namespace grantledger
