// The allocator-protocol header: 96 bytes in front of every payload the protocol hands out.
//
//   heap or shared-memory block                         calloc block
//   +--------------+--------------------+---------+     +--------------------+---------+
//   | block_header | allocator_protocol | payload |     | allocator_protocol | payload |
//   |   40 bytes   |   96 bytes         |  size   |     |   96 bytes         |  size   |
//   +--------------+--------------------+---------+     +--------------------+---------+
//                  ^ header             ^ header + 96 = what callers hold
//
// The block's `page` word is the last 8 bytes before the header. The same struct, never freed and
// without magic, serves as an allocation schematic: its flags and back-end pointers say where new
// blocks come from.
//
// Back end of a block (never both flags):  with_shm -> shared memory (shm_ctx, shm_root)
//                                          with_freelist -> heap pages (heap)
//                                          neither -> calloc
// Ownership tree: children of one owner form a doubly linked list from owner.first_child through
// next_sibling / prev_sibling; every child's `owner` points back. These routines only walk and
// unlink it; whoever links nodes or listeners keeps them consistent while the routines run.
//
// Integrity violations (use after free, foreign pointer, double free, freeing a shared block or
// one that owns children, bad counts, both back-end flags, a fresh header with tree links) print
// "[AP_ALLOC_VIGILANT] ..." to stderr, flush and abort; they are always checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorda/allocator_protocol/core/heap.h"
#include "vorda/allocator_protocol/core/shm.h"
#include "vorda/constants.h"

namespace vorda {

// A process-local listener or callback record, calloc'd by whoever registers it and released
// with free. `fn` is called as an ap_listener_fn for allocator-protocol events; the byte map
// stores its own callback type there. `handle` holds the node's own address.
struct callback_node {
    void *fn;
    void *user_data;
    void *handle;
    callback_node *next;
};
static_assert(sizeof(callback_node) == 32);
static_assert(offsetof(callback_node, fn) == 0);
static_assert(offsetof(callback_node, user_data) == 8);
static_assert(offsetof(callback_node, handle) == 16);
static_assert(offsetof(callback_node, next) == 24);

using ap_listener_fn = void (*)(int event, void *payload, void *user_data);

struct allocator_protocol {
    shm_root_region *shm_root;
    shm_allocator_ctx *shm_ctx;
    heap_allocator *heap;
    callback_node *callbacks;
    uint8_t with_lock;
    uint8_t with_shm;
    uint8_t with_freelist;
    uint8_t reserved[5];
    uint64_t size;      // payload size as requested
    uint64_t magic;     // AP_ALLOC_MAGIC live, AP_DEALLOC_MAGIC released
    int64_t ref_count;  // atomic in incref / decref
    allocator_protocol *owner;
    allocator_protocol *first_child;
    allocator_protocol *next_sibling;
    allocator_protocol *prev_sibling;
};
static_assert(sizeof(allocator_protocol) == 96);
static_assert(offsetof(allocator_protocol, shm_root) == 0x00);
static_assert(offsetof(allocator_protocol, shm_ctx) == 0x08);
static_assert(offsetof(allocator_protocol, heap) == 0x10);
static_assert(offsetof(allocator_protocol, callbacks) == 0x18);
static_assert(offsetof(allocator_protocol, with_lock) == 0x20);
static_assert(offsetof(allocator_protocol, with_shm) == 0x21);
static_assert(offsetof(allocator_protocol, with_freelist) == 0x22);
static_assert(offsetof(allocator_protocol, reserved) == 0x23);
static_assert(offsetof(allocator_protocol, size) == 0x28);
static_assert(offsetof(allocator_protocol, magic) == 0x30);
static_assert(offsetof(allocator_protocol, ref_count) == 0x38);
static_assert(offsetof(allocator_protocol, owner) == 0x40);
static_assert(offsetof(allocator_protocol, first_child) == 0x48);
static_assert(offsetof(allocator_protocol, next_sibling) == 0x50);
static_assert(offsetof(allocator_protocol, prev_sibling) == 0x58);

inline constexpr uint64_t AP_HEADER_SIZE = sizeof(allocator_protocol);

inline void *c_ap_payload(allocator_protocol *header) {
    return reinterpret_cast<unsigned char *>(header) + AP_HEADER_SIZE;
}

// The back end a new block comes from: shared memory when shm_ctx is set (shm_root is recorded
// in the header and its lock taken when with_lock is set), else the heap pages of heap when that
// is set, else calloc. with_lock is recorded in every case.
struct ap_backend {
    shm_allocator_ctx *shm_ctx;
    shm_root_region *shm_root;
    heap_allocator *heap;
    uint8_t with_lock;
};

// The one allocation of every protocol block: a live header with ref_count 0 for a payload of
// size bytes (0 allowed) from the back end named, or NULL when size + 96 is not representable
// (ENOMEM) or the back end failed (its errno). Aborts when the fresh header carries tree links.
allocator_protocol *c_ap_header_new(uint64_t size, const ap_backend &backend);

// A live header with ref_count 0 for a payload of size bytes, or NULL (size 0, size + 96 not
// representable, or the back end failed with its errno). shm_ctx wins over heap; with neither the
// block comes from calloc. with_lock takes the back end's lock around its bookkeeping.
allocator_protocol *c_ap_allocator_protocol_new(uint64_t size, shm_allocator_ctx *shm_ctx,
                                                heap_allocator *heap, uint8_t with_lock);

// Sends event to the header's listeners in list order, reading each `next` before the call and
// skipping a NULL `fn`. A listener that releases a live header also frees the list, so the walk
// ends there; a schematic (never live) hears every listener.
void c_ap_notify(allocator_protocol *header, int event, void *payload);

// Releases a header and its block: listener nodes freed, magic set to freed, then the block goes
// back to its bin (page-backed) or to the C runtime. errno EINVAL when a page-backed block has no
// page or owner; the block is then kept out of the bins.
void c_ap_allocator_protocol_free(allocator_protocol *header);

// The live header of a payload (NULL for NULL); aborts on anything else.
allocator_protocol *c_ap_protocol_from_ptr(void *payload);

// Frees one unshared block without children, telling its listeners first (AP_EVENT_FREE).
void c_ap_free(void *payload);

// Frees a block and its whole ownership tree, children before owners.
//
// Memory that a forked child inherited and could not copy (c_shm_unreadable) is never read or
// written by these routines, nor by c_ap_allocator_protocol_free: such a block is left as it is,
// a walk ends at a child that lies there (what it links to stays allocated), and the links of an
// owner or sibling that lies there are not updated.
void c_ap_free_owned(void *payload);

// Add and drop one reference atomically, with AP_EVENT_INCREF / AP_EVENT_DECREF /
// AP_EVENT_LAST_DECREF; the last decref frees the tree.
void c_ap_incref(void *payload);
void c_ap_decref(void *payload);

}  // namespace vorda
