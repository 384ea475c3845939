// vorda.bytemap.slotwell: the module state that every unit of the module shares.
//
// The module is one extension in layers, each using only those above it in this list:
//
//   byte-map core  vorda/bytemap/core                  the map itself, its events
//   statuses       status.{h,cpp}                      the core's statuses as exceptions, shared texts
//   module state   module_state.h, objects.h           NO_DEFAULT, the imports, the object layouts
//   registry       registry.{h,cpp}, record.cpp        who follows a map, postponed releases, and
//                                                      (record.cpp) the objects kept for each map
//   plain maps     plain_maps.{h,cpp}, byte_map_ex.cpp, byte_map_ex_double.cpp,
//                  byte_map.{h,cpp}                    _ByteMapBase, ByteMapEx, ByteMapExDouble, ByteMap
//   bound views    bound_views.{h,cpp}, bound_set.cpp  _BoundByteMapBase, BoundByteMapEx,
//                                                      BoundByteMapExDouble, BoundByteMap, BoundByteSet
//   benchmark      perf_toolkit.{h,cpp}                ByteMapPerformanceTestToolkit
//   module body    slotwell.cpp                        the exec step and its table of the classes
//
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pyrt/pyrt.h"
#include "vorda/allocator_protocol/core/protocol.h"
#include "vorda/allocator_protocol/grantledger/grantledger.h"
#include "vorda/bytemap/core/bytemap.h"
#include "vorda/bytemap/slotwell/objects.h"

namespace slotwell {

// What the exec step does for one class, in two passes over the classes in their fixed order:
// ready(module) fills the native method table, sets the base, readies the type, publishes the
// table, binds the module attribute and installs the pickling refusal; add_methods(module), run
// once NO_DEFAULT exists, creates the Python-level methods with their defaults (may be nullptr).
// Each answers 0, or -1 with an exception.
struct ClassSteps {
    int (*ready)(PyObject *module);
    int (*add_methods)(PyObject *module);
};

// The module's native globals. Set by the exec step; the imported slots hold the address of the
// exporting module's variable, so their values are read through them at each use.
extern PyObject *NO_DEFAULT;        // marker of an absent default; exported as "PyObject *"
extern PyObject *NO_DEFAULT_BYTES;  // the interpreter's empty bytes object
extern PyObject *module_object;     // the module (its dict holds perf_counter)

// The builtins the exec step looks up once (a missing one fails the import with NameError).
struct Builtins {
    PyObject *object;
    PyObject *staticmethod;
    PyObject *super;
};
extern Builtins builtins;

extern vorda::allocator_protocol **AP_DEFAULT_ALLOCATOR;  // read at every map creation
extern int *SHAREGATE_ERRNO;  // why sharegate has no context (read after a failed map creation)
extern vorda::allocator_protocol **AP_HEAP_ALLOCATOR;
extern vorda::allocator_protocol **AP_SHM_ALLOCATOR;

// Imported types, bound once the classes are ready (only their binding matters to the module).
extern PyTypeObject *AllocatorProtocolType;
extern PyTypeObject *AllocatorConfigContextType;

// A size argument converted the way int() takes it: an int or int subclass as it is, another
// object through its __int__ (a float is truncated; a result that is not an int raises TypeError
// "__int__ returned non-int (type ...)"), then as size_t (OverflowError for a negative value).
// Without __int__, an object with __index__ is taken through it when `index_too`; anything else
// raises TypeError "an integer is required". 0, or -1 with the exception.
int size_from_int(PyObject *o, size_t *out, bool index_too);

// The current default schematic, read through its import slot. NULL (a calloc'd map) only in
// classes that outlived an import which failed before the variable imports.
inline vorda::allocator_protocol *default_schematic() {
    return AP_DEFAULT_ALLOCATOR ? *AP_DEFAULT_ALLOCATOR : nullptr;
}

// Why a map the default schematic could not make failed, from the errno err that the making left:
// a shared schematic lacks its context only when sharegate could not make one, and sharegate's
// reason (a full /dev/shm, a root name in use ...) is the map's, not the missing context's EINVAL.
inline int creation_errno(int err) {
    const vorda::allocator_protocol *schematic = default_schematic();
    const int why = SHAREGATE_ERRNO ? *SHAREGATE_ERRNO : 0;
    return schematic && schematic->with_shm && !schematic->shm_ctx && why != 0 ? why : err;
}

}  // namespace slotwell
