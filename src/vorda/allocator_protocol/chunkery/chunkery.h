// vorda.allocator_protocol.chunkery: MemoryBlock, a view of one block of native memory.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

struct MemoryBlockObject;

struct MemoryBlockTable {
    size_t (*c_size)(MemoryBlockObject *self);
};

struct MemoryBlockObject {
    PyObject_HEAD
    MemoryBlockTable *table;
    void *address;
    size_t size;
};

#ifdef Py_GIL_DISABLED
static_assert(sizeof(MemoryBlockObject) == 56);
#endif
