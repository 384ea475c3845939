// vorda.allocator_protocol.pagewarden: NtSharedMemoryAllocator, one named shared-memory allocator
// context (core/shm.h) as a Python object, for tests and tooling.
//
//     class NtSharedMemoryAllocator:
//         def __init__(self, region_size=0x2000000000, shm_prefix=None)  # 0: stays uninitialised
//         def calloc(self, size, with_lock=True) -> memoryview          # bump allocation, zeroed
//         def request(self, size, scan_all_pages=True, with_lock=True) -> memoryview  # bins first
//         def free(self, buffer, with_lock=True) -> None                 # back to its bin
//         def reclaim(self, with_lock=True) -> None     # roll back the free blocks ending a page
//         def extend(self, capacity=0, with_lock=True) -> dict           # one more page
//         def dangling(self, shm_prefix=None) -> list   # the root left by one dead process
//         def cleanup_dangling(self, shm_prefix=None) -> None  # report every such root
//         name, pid, mapped_size, mapped_pages, shm_prefix, owner        # read-only
//         autopage_capacity, autopage_capacity_max, autopage_alignment   # read-write
//
// A view from calloc or request is a memoryview of exactly `size` bytes of a block's payload. It
// keeps the allocator (and so every page) alive, but not the block: after free, or a reclaim that
// rolls the block back, the bytes belong to the allocator again.
//
// free accepts only the start of a block that this object handed out and that is still live: the
// object records the payloads it hands out (natively or from Python), so a foreign buffer, a slice
// or a second free is refused before any header is read.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "platform/windows.h"
#include "vorda/allocator_protocol/core/shm.h"

struct NtSharedMemoryAllocatorObject;
struct NtShmLiveBlocks;  // the payloads handed out and not freed since

// Slot order is the published order; other modules call through it natively. On an uninitialised
// object every slot raises RuntimeError and fails.
struct NtSharedMemoryAllocatorTable {
    // lock: NULL or a critical section (the root's own, usually). NULL with errno on failure; no
    // exception is raised.
    void *(*c_calloc)(NtSharedMemoryAllocatorObject *self, size_t size, win::CRITICAL_SECTION *lock);
    void *(*c_request)(NtSharedMemoryAllocatorObject *self, size_t size, int scan_all_pages,
                       win::CRITICAL_SECTION *lock);
    // 0 when freed; -1 otherwise. A NULL payload sets errno EINVAL only; any other refusal sets
    // errno EINVAL and raises.
    int (*c_free)(NtSharedMemoryAllocatorObject *self, void *payload, win::CRITICAL_SECTION *lock);

    // Slots 3 to 7 call a Python subclass's method of the same name when it overrides ours, and
    // report failure as a pending exception: NULL, or -1.
    PyObject *(*calloc)(NtSharedMemoryAllocatorObject *self, size_t size, bool with_lock);
    PyObject *(*request)(NtSharedMemoryAllocatorObject *self, size_t size, bool scan_all_pages,
                         bool with_lock);
    int (*free)(NtSharedMemoryAllocatorObject *self, PyObject *buffer, bool with_lock);
    int (*reclaim)(NtSharedMemoryAllocatorObject *self, bool with_lock);
    PyObject *(*extend)(NtSharedMemoryAllocatorObject *self, size_t capacity, bool with_lock);
};

struct NtSharedMemoryAllocatorObject {
    PyObject_HEAD
    NtSharedMemoryAllocatorTable *table;
    vorda::shm_allocator_ctx *ctx;  // NULL while uninitialised
    int owner;                      // 1: this object made ctx and releases it
    NtShmLiveBlocks *live;          // set together with ctx
};

// The native defaults of the slots that have them.
inline void *nt_shm_c_calloc(NtSharedMemoryAllocatorObject *self, size_t size,
                             win::CRITICAL_SECTION *lock = nullptr) {
    return self->table->c_calloc(self, size, lock);
}
inline void *nt_shm_c_request(NtSharedMemoryAllocatorObject *self, size_t size, int scan_all_pages = 1,
                              win::CRITICAL_SECTION *lock = nullptr) {
    return self->table->c_request(self, size, scan_all_pages, lock);
}
inline int nt_shm_c_free(NtSharedMemoryAllocatorObject *self, void *payload,
                         win::CRITICAL_SECTION *lock = nullptr) {
    return self->table->c_free(self, payload, lock);
}

// Readies the class with its eight-slot table and the pickling refusal, and binds it as the module
// attribute NtSharedMemoryAllocator.
int pagewarden_ready_allocator_class(PyObject *module);

// Puts __init__ and the Python methods, with their defaults and docstrings, on the class.
int pagewarden_install_allocator_methods();
