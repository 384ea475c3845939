// vorda.allocator_protocol.grantledger: the allocator protocol's Python types and schematics.
//
//     class AllocatorProtocol:                 # one reference on one protocol block
//         def __cinit__(self, size): ...       # allocated through AP_DEFAULT_ALLOCATOR's flags
//         with_lock, with_shm, with_freelist, size, addr, buf    # read-only
//
//     class AllocatorConfigContext(EnvConfigContext):
//         def __init__(self, overrides=None, **kwargs):
//             super().__init__(overrides, **kwargs); c_bind(self)
//         # entering writes the overrides into the bound schematic and its allocators,
//         # leaving puts the saved values back; `|` merges, `~` negates the bool overrides
//
// Exports, in this order ("allocator_protocol *" for the schematics, CONFIG_CONTEXT_SIGNATURE
// for the contexts): AP_DEFAULT_ALLOCATOR, AP_HEAP_ALLOCATOR, AP_SHM_ALLOCATOR, AP_FREELIST,
// AP_LOCKED, AP_LOCKFREE, AP_SHARED. Importers (slotwell, dialpane) bind both types with these
// structs' sizes and tables.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pyrt/pyrt.h"
#include "vorda/allocator_protocol/core/protocol.h"
#include "vorda/ambit/ambit.h"

struct AllocatorProtocolObject;
struct AllocatorConfigContextObject;

struct AllocatorProtocolTable {
    // A new AllocatorProtocol holding one more reference on header (a live header or NULL), or
    // NULL with an exception set. Static: it takes no instance.
    PyObject *(*c_from_protocol)(vorda::allocator_protocol *header);
};

struct AllocatorProtocolObject {
    PyObject_HEAD
    AllocatorProtocolTable *table;
    vorda::allocator_protocol *header;  // NULL: made with size 0, or its allocation failed
};

struct AllocatorConfigContextTable {
    EnvConfigContextTable base;  // c_activate, c_deactivate: this class's versions
    // Binds self to schematic; NULL binds it to AP_DEFAULT_ALLOCATOR as it is at the call.
    void (*c_bind)(AllocatorConfigContextObject *self, vorda::allocator_protocol *schematic);
};

struct AllocatorConfigContextObject {
    EnvConfigContextObject base;
    vorda::allocator_protocol *allocator_schematic;  // NULL until initialised
};

inline constexpr const char SCHEMATIC_SIGNATURE[] = "allocator_protocol *";
inline constexpr const char CONFIG_CONTEXT_SIGNATURE[] = PYRT_OBJECT_SIGNATURE(AllocatorConfigContext);

#ifdef Py_GIL_DISABLED
static_assert(sizeof(AllocatorProtocolObject) == 48);
static_assert(sizeof(AllocatorConfigContextObject) == 64);
#endif
