// vorda.intern_string.wordcellar: interned-string pools, bound by other modules at import.
//
// Exports C_INTRA_POOL and C_POOL ("istr_map *") and INTRA_POOL and POOL
// ("struct InternStringPoolObject *").
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "pyrt/pyrt.h"

// The native pool behind an InternStringPool.
struct istr_map {
    uint64_t count;
    uint64_t salt;
};

struct InternStringObject;
struct InternStringPoolObject;
struct IstrTestToolkitObject;

struct InternStringTable {
    uint64_t (*c_hash)(InternStringObject *self);
};
struct InternStringPoolTable {
    istr_map *(*c_map)(InternStringPoolObject *self);
};
struct IstrTestToolkitTable {
    uint64_t (*c_counter)(IstrTestToolkitObject *self, int index);
};

struct InternStringObject {
    PyObject_HEAD
    InternStringTable *table;
    istr_map *pool;
    PyObject *text;
    uint64_t hash;
};

struct InternStringPoolObject {
    PyObject_HEAD
    InternStringPoolTable *table;
    istr_map *map;
    int owner;
};

struct IstrTestToolkitObject {
    PyObject_HEAD
    IstrTestToolkitTable *table;
    uint64_t counters[15];
};

inline constexpr const char INTERN_STRING_POOL_OBJECT_SIGNATURE[] = PYRT_OBJECT_SIGNATURE(InternStringPool);

#ifdef Py_GIL_DISABLED
static_assert(sizeof(InternStringObject) == 64);
static_assert(sizeof(InternStringPoolObject) == 56);
static_assert(sizeof(IstrTestToolkitObject) == 160);
#endif
