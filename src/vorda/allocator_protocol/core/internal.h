// What the heap and shared-memory allocators share beyond the public headers: lock helpers, the
// checked sizing arithmetic, the carve step and the fast bin take.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/windows.h"
#include "vorda/allocator_protocol/core/heap.h"

namespace vorda::detail {

// No address space holds a block this large, so larger requests are refused before any
// arithmetic; below it, round8(size) + every header + one doubling stay inside 64 bits.
inline constexpr uint64_t AP_REQUEST_MAX = uint64_t{1} << 62;

inline void lock_enter(win::CRITICAL_SECTION *lock) {
    if (lock) win::EnterCriticalSection(lock);
}

inline void lock_leave(win::CRITICAL_SECTION *lock) {
    if (lock) win::LeaveCriticalSection(lock);
}

// c_ap_bin_push, inlined into the release paths.
inline void bin_push(block_header **bins, block_header *block) {
    block->requested = 0;
    block_header **head = &bins[c_ap_bin_index(block->capacity)];
    block->next_free = *head;
    *head = block;
}

inline void bin_push_locked(block_header **bins, block_header *block, win::CRITICAL_SECTION *lock) {
    lock_enter(lock);
    bin_push(bins, block);
    lock_leave(lock);
}

// True for a request that no allocator can serve: size 0 (EINVAL) or above AP_REQUEST_MAX
// (ENOMEM); errno is set. One compare on the fast path.
inline bool request_refused(uint64_t size) {
    if (size - 1 < AP_REQUEST_MAX) [[likely]]
        return false;
    errno = size == 0 ? EINVAL : ENOMEM;
    return true;
}

inline uint64_t round8(uint64_t size) { return (size + 7) & ~uint64_t{7}; }

// Zeroes len bytes (a multiple of 8) of an 8-aligned payload. Small blocks, the most frequent by
// far, take a few word stores instead of a call into the C library: up to 64 bytes one store a
// word, up to 128 two stores of 64 bytes that overlap (a protocol header and a short key copy).
// (A plain loop here would be turned back into the library call by the compiler.)
inline void zero_fill(void *payload, uint64_t len) {
    auto *w = static_cast<uint64_t *>(payload);
    if (len > 64 && len <= 128) {
        auto *bytes = static_cast<unsigned char *>(payload);
        std::memset(bytes, 0, 64);
        std::memset(bytes + len - 64, 0, 64);
        return;
    }
    switch (len / 8) {
        case 8:
            w[7] = 0;
            [[fallthrough]];
        case 7:
            w[6] = 0;
            [[fallthrough]];
        case 6:
            w[5] = 0;
            [[fallthrough]];
        case 5:
            w[4] = 0;
            [[fallthrough]];
        case 4:
            w[3] = 0;
            [[fallthrough]];
        case 3:
            w[2] = 0;
            [[fallthrough]];
        case 2:
            w[1] = 0;
            [[fallthrough]];
        case 1:
            w[0] = 0;
            [[fallthrough]];
        case 0:
            return;
        default:
            std::memset(payload, 0, len);
    }
}

// The payload of a block just carved or taken from a bin, its len bytes zeroed (see zero_fill).
inline void *zeroed_payload(block_header *block, uint64_t len) {
    void *payload = block + 1;
    zero_fill(payload, len);
    return payload;
}

inline uint64_t twice_saturated(uint64_t x) { return x > UINT64_MAX / 2 ? UINT64_MAX : 2 * x; }

// Doubles cap until it holds want bytes. 0 or an errno: EINVAL when cap is 0 (doubling would
// never end), ENOMEM when the result would not fit in 64 bits.
int grow_to_fit(uint64_t &cap, uint64_t want);

// Rounds cap up with the page-size rule (cap + a - 1) & ~(a - 1), which is at least cap for any
// a >= 1. 0 or an errno: EINVAL for a == 0 or a page smaller than its header, ENOMEM when the
// rounding would wrap.
int round_page(uint64_t cap, uint64_t alignment, uint64_t header_size, uint64_t &out);

// Carves a block for len payload bytes at the page's `used` mark; the caller checked the room.
template <class Page>
inline block_header *carve(Page *page, uint64_t len, uint64_t size) {
    auto *block = reinterpret_cast<block_header *>(reinterpret_cast<unsigned char *>(page) + page->used);
    block->capacity = len;
    block->requested = size;
    block->next_free = nullptr;
    block->prev_in_page = page->last_block;
    block->page = page;
    page->used += len + AP_BLOCK_HEADER_SIZE;
    page->last_block = block;
    return block;
}

// Advises the 2 MiB-aligned interior of a page of at least 4 MiB for transparent huge pages.
void advise_huge_pages(void *page, uint64_t n);

// That interior, [start, end); empty (start >= end) for a smaller page.
struct huge_run {
    uintptr_t start;
    uintptr_t end;
};
huge_run huge_interior(const void *page, uint64_t n);

// A heap block of AP_HEAP_RELEASE_MIN bytes or more just unlinked from its bin leaves the
// retention's count and queue (heap.cpp), and its range goes back into huge pages; a mark that
// says its pages were handed back stays for the taker to read. Only the heap's allocation calls it,
// on what it took: what a block's payload holds in shared memory is its user's, never a mark.
void leave_retention(block_header *block);

block_header *bin_take_large(block_header **bins, uint64_t bin, uint64_t len);

// The bin take rule of c_ap_bin_take, inlined into the allocation fast paths. It only unlinks: it
// reads nothing of a block but its header, and runs no code of the heap's retention, so shared
// memory takes its blocks through it too.
inline block_header *bin_take(block_header **bins, uint64_t len) {
    const uint64_t i = c_ap_bin_index(len);
    if (i > AP_HEAP_EXACT_BIN_COUNT) [[unlikely]]
        return bin_take_large(bins, i, len);
    block_header **slot = &bins[i];
    if (*slot == nullptr) [[unlikely]] {
        const uint64_t last = i + AP_HEAP_EXACT_BIN_PROBE_COUNT < AP_HEAP_EXACT_BIN_COUNT
                                  ? i + AP_HEAP_EXACT_BIN_PROBE_COUNT
                                  : AP_HEAP_EXACT_BIN_COUNT;
        uint64_t j = i + 1;
        while (j <= last && bins[j] == nullptr) ++j;
        if (j > last) return nullptr;
        slot = &bins[j];
    }
    block_header *block = *slot;
    block_header *next = block->next_free;
    *slot = next;
    // Freed blocks come back in any order, so the next pop's read of the new head's next_free,
    // and the zero fill and header writes after it, would be cache misses; started now, they
    // overlap with the caller's use of this block. An address past a small block is harmless;
    // an empty bin is not prefetched (addresses near NULL make the prefetch a slow page walk).
    if (next != nullptr) {
        const auto *ahead = reinterpret_cast<const char *>(next);
        __builtin_prefetch(ahead, 1);
        __builtin_prefetch(ahead + 64, 1);
        __builtin_prefetch(ahead + 128, 1);
    }
    return block;
}

// The heap's allocation and release (c_heap_alloc and c_heap_block_free, heap.h) in two
// parts each: the small blocks, by far the most frequent, inline, so that the protocol's
// allocation and release make them without a call; the rest in heap.cpp.

// A request of an exact bin's size that no bin serves, the caller holding lock (left here): a
// block carved from the newest page, or from a new page when that one has no room. NULL with
// errno when no page can be had.
void *carve_from_pages(heap_allocator *allocator, uint64_t len, uint64_t size, win::CRITICAL_SECTION *lock);
// Every request that is not for an exact bin's size: a large block (whose pages the retention may
// have handed back), a request of 0 bytes or of more than any page holds, or a NULL allocator.
void *heap_alloc_large(heap_allocator *allocator, uint64_t size, win::CRITICAL_SECTION *lock);
// The release of a block too large for the exact bins, which the retention budget looks after.
void heap_block_free_large(heap_allocator *allocator, block_header *block, win::CRITICAL_SECTION *lock);

inline void *heap_alloc(heap_allocator *allocator, uint64_t size, win::CRITICAL_SECTION *lock) {
    if (allocator == nullptr || size - 1 >= 8 * AP_HEAP_EXACT_BIN_COUNT) [[unlikely]]
        return heap_alloc_large(allocator, size, lock);
    const uint64_t len = round8(size);
    lock_enter(lock);
    block_header *block = bin_take(allocator->bins, len);
    if (block == nullptr) [[unlikely]]
        return carve_from_pages(allocator, len, size, lock);
    block->requested = size;
    block->next_free = nullptr;
    lock_leave(lock);
    return zeroed_payload(block, len);
}

inline void heap_block_free(heap_allocator *allocator, block_header *block, win::CRITICAL_SECTION *lock) {
    if (block->capacity > 8 * AP_HEAP_EXACT_BIN_COUNT) [[unlikely]] {
        heap_block_free_large(allocator, block, lock);
        return;
    }
    bin_push_locked(allocator->bins, block, lock);
}

}  // namespace vorda::detail
