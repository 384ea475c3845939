// vorda.bytemap.slotwell: the module state that its class families share, and how each family
// hooks into the exec step.
//
// The module is one extension with four class families, one source (and header) each:
//
//   plain maps     _ByteMapBase, ByteMapEx, ByteMapExDouble   plain_maps.{h,cpp}
//   object maps    ByteMap                                     byte_map.{h,cpp}
//   bound views    _BoundByteMapBase, BoundByteMapEx, BoundByteMapExDouble, BoundByteMap,
//                  BoundByteSet                                bound_views.{h,cpp}
//   benchmark      ByteMapPerformanceTestToolkit               perf_toolkit.{h,cpp}
//
// The exec step (slotwell.cpp) readies the classes in their fixed order, then binds the imports,
// makes NO_DEFAULT, and then creates every class's Python-level methods in class order. A family
// takes part by registering one ClassHooks per class, with the class's position in that order;
// the exec step runs the hooks sorted by position, so a family's file is all it takes to add its
// classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pyrt/pyrt.h"
#include "vorda/allocator_protocol/core/protocol.h"
#include "vorda/allocator_protocol/grantledger/grantledger.h"
#include "vorda/bytemap/core/bytemap.h"

namespace slotwell {

// Positions of the classes in the order the exec step readies them.
enum ClassOrder : int {
    BYTE_MAP_BASE = 0,
    BYTE_MAP_EX = 1,
    BYTE_MAP_EX_DOUBLE = 2,
    BYTE_MAP = 3,
    BOUND_BYTE_MAP_BASE = 4,
    BOUND_BYTE_MAP_EX = 5,
    BOUND_BYTE_MAP_EX_DOUBLE = 6,
    BOUND_BYTE_MAP = 7,
    BOUND_BYTE_SET = 8,
    PERFORMANCE_TEST_TOOLKIT = 9,
};

struct ClassHooks {
    int order;  // ClassOrder
    // Step 11: fill the native method table, set the base, ready the type, publish the table,
    // bind the module attribute, install the pickling refusal. 0, or -1 with an exception.
    int (*ready)(PyObject *module);
    // Step 17: create the class's Python-level methods with their defaults (NO_DEFAULT exists by
    // now). May be nullptr. 0, or -1 with an exception.
    int (*add_methods)(PyObject *module);
};

// Registers a class with the exec step; call it from a namespace-scope initialiser:
//     static const bool registered = slotwell::register_class({BYTE_MAP, ready_byte_map, add_byte_map_methods});
bool register_class(const ClassHooks &hooks);

// The module's native globals. Set by the exec step; the imported slots hold the address of the
// exporting module's variable, so their values are read through them at each use.
extern PyObject *NO_DEFAULT;          // marker of an absent default; exported as "PyObject *"
extern PyObject *NO_DEFAULT_BYTES;    // the interpreter's empty bytes object
extern PyObject *module_object;       // the module (its dict holds perf_counter)

// The builtins the exec step looks up once (a missing one fails the import with NameError).
struct Builtins {
    PyObject *object;
    PyObject *staticmethod;
    PyObject *super;
};
extern Builtins builtins;

extern vorda::allocator_protocol **AP_DEFAULT_ALLOCATOR;  // read at every map creation
extern vorda::allocator_protocol **AP_HEAP_ALLOCATOR;
extern vorda::allocator_protocol **AP_SHM_ALLOCATOR;

// Imported types, bound at step 13 (only their binding matters to the module).
extern PyTypeObject *AllocatorProtocolType;
extern PyTypeObject *AllocatorConfigContextType;

// The current default schematic, read through its import slot. NULL (a calloc'd map) only in
// classes that outlived an import which failed before the variable imports.
inline vorda::allocator_protocol *default_schematic() {
    return AP_DEFAULT_ALLOCATOR ? *AP_DEFAULT_ALLOCATOR : nullptr;
}

}  // namespace slotwell
