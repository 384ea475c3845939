// Heap page allocator: blocks carved from calloc'd pages, reused through the size-class bins.
#include "vorda/allocator_protocol/core/heap.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vorda/allocator_protocol/core/internal.h"

namespace vorda {

namespace detail {

int grow_to_fit(uint64_t &cap, uint64_t want) {
    if (cap >= want) return 0;
    if (cap == 0) return EINVAL;
    while (cap < want) {
        if (cap > UINT64_MAX / 2) return ENOMEM;
        cap *= 2;
    }
    return 0;
}

int round_page(uint64_t cap, uint64_t alignment, uint64_t header_size, uint64_t &out) {
    if (alignment == 0) return EINVAL;
    if (cap > UINT64_MAX - (alignment - 1)) return ENOMEM;
    out = (cap + alignment - 1) & ~(alignment - 1);
    return out < header_size ? EINVAL : 0;
}

// Blocks of a large page are used in no particular order (bins hand back whatever was freed
// last), so with 4 KiB pages nearly every access to a large map is a TLB miss. The interior of
// the page that is aligned to 2 MiB may use transparent huge pages; the page stays one calloc
// block. Only an advice: where the kernel refuses it nothing changes.
void advise_huge_pages(void *page, uint64_t n) {
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    if (n < 2 * huge) return;
    const auto start = reinterpret_cast<uintptr_t>(page);
    const uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const uintptr_t last = (start + n) & ~(huge - 1);
    if (last > first) {
        const int err = errno;
        ::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
        errno = err;
    }
}

// First fit within one large bin; a better fit in a higher bin is never looked for.
block_header *bin_take_large(block_header **bins, uint64_t bin, uint64_t len) {
    for (block_header **link = &bins[bin]; *link != nullptr; link = &(*link)->next_free) {
        block_header *block = *link;
        if (block->capacity >= len) {
            *link = block->next_free;
            return block;
        }
    }
    return nullptr;
}

}  // namespace detail

block_header *c_ap_bin_take(block_header **bins, uint64_t len) { return detail::bin_take(bins, len); }

void c_ap_bin_push(block_header **bins, block_header *block) {
    block->requested = 0;
    block_header **head = &bins[c_ap_bin_index(block->capacity)];
    block->next_free = *head;
    *head = block;
}

heap_page_header *c_heap_page_new(heap_allocator *allocator, uint64_t capacity, win::CRITICAL_SECTION *lock) {
    if (allocator == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    win::CRITICAL_SECTION *own = lock != nullptr && lock != &allocator->lock ? &allocator->lock : nullptr;
    detail::lock_enter(own);
    uint64_t n = 0;
    heap_page_header *page = nullptr;
    if (int err = detail::round_page(capacity, allocator->autopage_alignment, AP_HEAP_PAGE_HEADER_SIZE, n)) {
        errno = err;
    } else if ((page = static_cast<heap_page_header *>(std::calloc(1, n))) != nullptr) {
        detail::advise_huge_pages(page, n);
        page->size = n;
        page->used = AP_HEAP_PAGE_HEADER_SIZE;
        page->allocator = allocator;
        page->last_block = nullptr;
        page->next = allocator->pages;
        allocator->page_count += 1;
        allocator->pages = page;
    }
    detail::lock_leave(own);
    return page;
}

namespace {

// The page that a request of `need` bytes (block header included) goes to when neither a bin nor
// the head page can take it: the head's size doubled (at least autopage_capacity, capped at
// AP_HEAP_PAGE_EXTEND_MAX), then doubled further until the block and the page header fit.
[[gnu::noinline]] heap_page_header *heap_page_for(heap_allocator *allocator, uint64_t need,
                                                  win::CRITICAL_SECTION *lock) {
    const heap_page_header *head = allocator->pages;
    uint64_t cap = allocator->autopage_capacity;
    if (head != nullptr && head->size >= cap)
        cap = head->size >= AP_HEAP_PAGE_EXTEND_MAX / 2 ? AP_HEAP_PAGE_EXTEND_MAX : 2 * head->size;
    if (int err = detail::grow_to_fit(cap, need + AP_HEAP_PAGE_HEADER_SIZE)) {
        errno = err;
        return nullptr;
    }
    return c_heap_page_new(allocator, cap, lock);
}

}  // namespace

void *c_heap_alloc(heap_allocator *allocator, uint64_t size, win::CRITICAL_SECTION *lock) {
    if (allocator == nullptr) [[unlikely]] {
        errno = EINVAL;
        return nullptr;
    }
    if (detail::request_refused(size)) [[unlikely]]
        return nullptr;
    const uint64_t len = detail::round8(size);
    const uint64_t need = len + AP_BLOCK_HEADER_SIZE;
    detail::lock_enter(lock);
    block_header *block = detail::bin_take(allocator->bins, len);
    if (block != nullptr) {
        block->requested = size;
        block->next_free = nullptr;
    } else {
        heap_page_header *head = allocator->pages;
        if (head == nullptr || head->used + need > head->size) [[unlikely]] {
            head = heap_page_for(allocator, need, lock);
            if (head == nullptr) {
                detail::lock_leave(lock);
                return nullptr;
            }
        }
        block = detail::carve(head, len, size);
    }
    detail::lock_leave(lock);
    return detail::zeroed_payload(block, len);
}

heap_allocator *c_heap_allocator_new() {
    auto *allocator = static_cast<heap_allocator *>(std::calloc(1, sizeof(heap_allocator)));
    if (allocator == nullptr) return nullptr;
    win::InitializeCriticalSection(&allocator->lock);
    allocator->autopage_capacity = AP_HEAP_AUTOPAGE_CAPACITY;
    allocator->autopage_capacity_max = AP_HEAP_AUTOPAGE_CAPACITY_MAX;
    allocator->autopage_alignment = AP_HEAP_AUTOPAGE_ALIGNMENT;
    return allocator;
}

void c_heap_allocator_free(heap_allocator *allocator) {
    if (allocator == nullptr) return;
    for (heap_page_header *page = allocator->pages; page != nullptr;) {
        heap_page_header *next = page->next;
        std::free(page);
        page = next;
    }
    win::DeleteCriticalSection(&allocator->lock);
    std::free(allocator);
}

}  // namespace vorda
