// Heap page allocator, and the block format, size classes and bins it shares with shared memory.
//
// Glossary
//   block      a 40-byte block_header followed by `capacity` payload bytes, carved once from a page
//              and never split, merged or moved
//   page       one calloc'd run of bytes (heap) or one named mapping (shared memory) from which
//              blocks are carved back to back, newest at the `used` mark
//   bin        a LIFO list of free blocks of one size class, linked through `next_free`
//   exact bin  bins 1..8192; every block in bin i has capacity 8 * i
//   large bin  bins 8193..8201; one per power of two above 65536, the last one open-ended
//
// A heap page:
//
//   +------------------+-------------+-----------+-------------+-----------+------ ... ----+
//   | heap_page_header | block_header| payload   | block_header| payload   |  free tail    |
//   |  40 bytes        |  40         | capacity  |  40         | capacity  |               |
//   +------------------+-------------+-----------+-------------+-----------+------ ... ----+
//   ^ page             ^ page + 40                                        ^ page + used   ^ + size
//
//   last_block -> newest block; each block's prev_in_page -> the block carved before it (0 first)
//
// Invariants:
//   block in a bin:  requested == 0, in exactly the bin c_ap_bin_index(capacity)
//   block in use:    requested >= 1, next_free == 0
//   capacity and page never change once carved; capacity % 8 == 0
//   page.used == 40 + sum over its blocks of (40 + capacity) <= page.size
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/windows.h"
#include "vorda/constants.h"

namespace vorda {

struct heap_allocator;

struct block_header {
    uint64_t capacity;           // payload length the block was carved for
    uint64_t requested;          // size its current user asked for; 0 while free
    block_header *next_free;     // next block of the same bin; 0 while in use
    block_header *prev_in_page;  // block carved just before this one in its page
    void *page;                  // heap_page_header * or shm_page_header *
};
static_assert(sizeof(block_header) == 40);
static_assert(offsetof(block_header, capacity) == 0);
static_assert(offsetof(block_header, requested) == 8);
static_assert(offsetof(block_header, next_free) == 16);
static_assert(offsetof(block_header, prev_in_page) == 24);
static_assert(offsetof(block_header, page) == 32);

struct heap_page_header {
    uint64_t size;  // whole page, header included
    uint64_t used;  // bytes taken from the page start, header included
    heap_allocator *allocator;
    heap_page_header *next;    // next older page
    block_header *last_block;  // newest block, 0 for a new page
};
static_assert(sizeof(heap_page_header) == 40);
static_assert(offsetof(heap_page_header, size) == 0);
static_assert(offsetof(heap_page_header, used) == 8);
static_assert(offsetof(heap_page_header, allocator) == 16);
static_assert(offsetof(heap_page_header, next) == 24);
static_assert(offsetof(heap_page_header, last_block) == 32);

// Bins from the smallest whose blocks can hand pages back (the first large bin that holds a block
// of AP_HEAP_RELEASE_MIN bytes) to the last.
inline constexpr uint64_t AP_HEAP_RELEASE_FIRST_BIN = 8176 + 20;
inline constexpr uint64_t AP_HEAP_RELEASE_BIN_COUNT = AP_HEAP_BIN_COUNT - AP_HEAP_RELEASE_FIRST_BIN;

// The retention's state (see AP_HEAP_RELEASE_MIN), guarded by the lock of the bins. The free large
// blocks that keep their pages and may hand them back wait in one queue per bin, oldest first,
// linked through the mark each keeps in its payload, so that the next to go is found without a
// scan; `resident` also counts the blocks whose pages could not be handed back.
struct heap_retention {
    uint64_t budget;         // free large bytes that keep their pages
    uint64_t last_reuse_ns;  // when a large free block was last taken again
    uint64_t resident;       // free large bytes whose pages are kept
    uint64_t out_of_huge;    // released blocks whose range was taken out of huge pages
    block_header *oldest[AP_HEAP_RELEASE_BIN_COUNT];
    block_header *newest[AP_HEAP_RELEASE_BIN_COUNT];
};

// A pointer to the allocator is a pointer to its lock, so callers pass the allocator itself as
// the lock argument when they want it locked.
struct heap_allocator {
    win::CRITICAL_SECTION lock;
    uint64_t page_count;
    heap_page_header *pages;         // newest first
    uint64_t autopage_capacity;      // first page size, floor of later ones
    uint64_t autopage_capacity_max;  // settable, not read by c_heap_alloc
    uint64_t autopage_alignment;
    block_header *bins[AP_HEAP_BIN_COUNT];
    heap_retention retention;  // this file's alone
};
static_assert(offsetof(heap_allocator, lock) == 0);
static_assert(offsetof(heap_allocator, page_count) == 40);
static_assert(offsetof(heap_allocator, pages) == 48);
static_assert(offsetof(heap_allocator, autopage_capacity) == 56);
static_assert(offsetof(heap_allocator, autopage_capacity_max) == 64);
static_assert(offsetof(heap_allocator, autopage_alignment) == 72);
static_assert(offsetof(heap_allocator, bins) == 80);
static_assert(offsetof(heap_allocator, retention) == 80 + 8 * AP_HEAP_BIN_COUNT);

inline constexpr uint64_t AP_BLOCK_HEADER_SIZE = sizeof(block_header);
inline constexpr uint64_t AP_HEAP_PAGE_HEADER_SIZE = sizeof(heap_page_header);

// Size class of a length (a multiple of 8 in use): len/8 up to 65536, then one large bin per
// power of two, the last (8201) open-ended. A power of two sits in the bin it is the upper bound
// of. Pure; bin 0 exists but never receives a block.
constexpr uint64_t c_ap_bin_index(uint64_t size) {
    if (size <= 8 * AP_HEAP_EXACT_BIN_COUNT) [[likely]]
        return size >> 3;
    const uint64_t ceil_log2 = 64 - static_cast<uint64_t>(__builtin_clzll(size - 1));
    const uint64_t bin = 8176 + ceil_log2;
    return bin < AP_HEAP_BIN_COUNT - 1 ? bin : AP_HEAP_BIN_COUNT - 1;
}

// Unlinks and returns a block able to hold len bytes (len a multiple of 8), or NULL. Exact
// classes pop the head of bin i, else of the first non-empty of i+1..min(i+2, 8192); large
// classes take the first fit within bin i only. Leaves `requested` and `next_free` to the
// caller, who holds the lock guarding the bins.
block_header *c_ap_bin_take(block_header **bins, uint64_t len);

// Puts a free block at the head of its bin and marks it free (requested 0). The caller holds the
// lock guarding the bins. Nothing detects a block that is already in a bin.
void c_ap_bin_push(block_header **bins, block_header *block);

// A zeroed payload of at least size bytes, 40 bytes after its block_header, or NULL. lock is NULL
// or a critical section (callers pass the allocator itself). Only the first round8(size) bytes
// are zeroed, after the lock is left, and only where they are not zero already: a block carved
// from a page has never been handed out (calloc zeroed it), and the pages that a freed large
// block handed back come back as zeros from the kernel.
// errno: EINVAL for a NULL allocator, size 0, autopage_capacity 0 or autopage_alignment 0 when a
// page must be made; ENOMEM when the size or the page size cannot be represented in 64 bits;
// otherwise what calloc left.
void *c_heap_alloc(heap_allocator *allocator, uint64_t size, win::CRITICAL_SECTION *lock);

// Large free blocks and the memory behind them. A freed block of at least AP_HEAP_RELEASE_MIN
// bytes keeps its address range (the heap never gives a page back, and the block stays in its
// bin). The free large blocks of an allocator keep their pages while together they fit in its
// retention budget; past it those of the highest bin (of one bin the oldest) hand the whole pages
// of their payload past the first page back to the kernel (MADV_DONTNEED). Those read as zeros
// when the block is used again, so its next user needs no zeroing of them. Pages handed back are
// kept out of transparent huge pages until the block is taken again, since the kernel would
// otherwise fill them back in to make one. A block whose pages the kernel refuses to take (locked
// memory) counts as resident and is not tried again while it stays free. Each free does constant
// work, apart from the blocks it hands back (each handed back once per free of its own).
//
// The budget starts at AP_HEAP_RETAIN_BYTES, its floor, small enough that a map filled once keeps
// few of the tables it outgrew resident (those of a map of 1e5 keys of 8-byte values are 15 MiB
// beside its 16 MiB table; of the ones that hand pages back, the floor keeps the 1 MiB one).
// Taking a block whose pages were handed back (page faults, which cost more than the zeroing they
// spare) shows that the allocator cycles through more: the budget grows by twice that block (the
// block, and the smaller tables of a growth that ends in it, half as large each), up to
// AP_HEAP_RETAIN_MAX, so that a map made, filled and dropped over and over pays the faults once
// or twice. A program that fills its maps once never grows it, and its old
// tables go back at once. Once no large free block has been taken again for AP_HEAP_RETAIN_DECAY_NS
// the budget halves, down to AP_HEAP_RETAIN_BYTES, once per such period; this is checked at the
// frees of large blocks, which then hand back what exceeds it.
inline constexpr uint64_t AP_HEAP_RELEASE_MIN = uint64_t{1} << 20;
inline constexpr uint64_t AP_HEAP_RETAIN_BYTES = uint64_t{2} << 20;
inline constexpr uint64_t AP_HEAP_RETAIN_MAX = uint64_t{1} << 30;
inline constexpr uint64_t AP_HEAP_RETAIN_DECAY_NS = uint64_t{10} * 1000 * 1000 * 1000;
static_assert(AP_HEAP_RELEASE_FIRST_BIN == c_ap_bin_index(AP_HEAP_RELEASE_MIN));

// The budget after a block of capacity bytes that had handed its pages back is taken again.
uint64_t c_heap_retain_raised(uint64_t budget, uint64_t capacity);

// The budget after idle_ns in which no large free block was taken again.
uint64_t c_heap_retain_decayed(uint64_t budget, uint64_t idle_ns);

// The retention budget of an allocator, as it stands.
uint64_t c_heap_retain_budget(heap_allocator *allocator);

// Puts a block of allocator back into its bin under lock (NULL or a critical section), as
// c_ap_bin_push does, and applies the retention rule above when the block is large.
void c_heap_block_free(heap_allocator *allocator, block_header *block, win::CRITICAL_SECTION *lock);

// Whether the pages of a free block in a bin were handed back (its payload past the first page
// then reads as zeros); false for a block in use or one below AP_HEAP_RELEASE_MIN.
bool c_heap_block_released(const block_header *block);

// Adds a page of at least capacity bytes (rounded up to autopage_alignment) at the head of the
// allocator's list and returns it, or NULL with errno as for c_heap_alloc. When lock is another
// critical section than the allocator's own, the allocator's lock is entered too.
heap_page_header *c_heap_page_new(heap_allocator *allocator, uint64_t capacity, win::CRITICAL_SECTION *lock);

// Creation and destruction of an allocator with its lock initialised, no pages, the AP_HEAP_
// autopage defaults, empty bins (what moundkeeper's C_ALLOCATOR holds) and the retention budget
// at its floor. The free releases every page, so every block carved from them goes too. Not for
// concurrent use with allocation.
heap_allocator *c_heap_allocator_new();
void c_heap_allocator_free(heap_allocator *allocator);

}  // namespace vorda
