// vorda.allocator_protocol.moundkeeper: the process's heap allocator and its Python classes.
//
// Exports C_ALLOCATOR ("heap_allocator *"), the heap allocator every default schematic uses, and
// ALLOCATOR ("struct HeapAllocatorObject *"), the HeapAllocator object wrapping it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pyrt/pyrt.h"
#include "vorda/allocator_protocol/core/heap.h"

struct HeapMemoryPageObject;
struct HeapMemoryBlockObject;
struct HeapAllocatorObject;

struct HeapMemoryPageTable {
    uint64_t (*c_size)(HeapMemoryPageObject *self);
};
struct HeapMemoryBlockTable {
    uint64_t (*c_capacity)(HeapMemoryBlockObject *self);
};
struct HeapAllocatorTable {
    vorda::heap_allocator *(*c_allocator)(HeapAllocatorObject *self);
};

struct HeapMemoryPageObject {
    PyObject_HEAD
    HeapMemoryPageTable *table;
    vorda::heap_page_header *page;
};

struct HeapMemoryBlockObject {
    PyObject_HEAD
    HeapMemoryBlockTable *table;
    vorda::block_header *block;
    void *payload;
    PyObject *page;  // the HeapMemoryPage it came from, or NULL
};

struct HeapAllocatorObject {
    PyObject_HEAD
    HeapAllocatorTable *table;
    vorda::heap_allocator *allocator;
    int owner;  // frees the allocator when deallocated
};

inline constexpr const char HEAP_ALLOCATOR_OBJECT_SIGNATURE[] = PYRT_OBJECT_SIGNATURE(HeapAllocator);

#ifdef Py_GIL_DISABLED
static_assert(sizeof(HeapMemoryPageObject) == 48);
static_assert(sizeof(HeapMemoryBlockObject) == 64);
static_assert(sizeof(HeapAllocatorObject) == 56);
#endif
