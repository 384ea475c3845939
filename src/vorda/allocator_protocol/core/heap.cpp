// Heap page allocator: blocks carved from calloc'd pages, reused through the size-class bins.
#include "vorda/allocator_protocol/core/heap.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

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
    const huge_run run = huge_interior(page, n);
    if (run.end > run.start) {
        const int err = errno;
        ::madvise(reinterpret_cast<void *>(run.start), run.end - run.start, MADV_HUGEPAGE);
        errno = err;
    }
}

huge_run huge_interior(const void *page, uint64_t n) {
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    if (n < 2 * huge) return {0, 0};
    const auto start = reinterpret_cast<uintptr_t>(page);
    return {(start + huge - 1) & ~(huge - 1), (start + n) & ~(huge - 1)};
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

void c_ap_bin_push(block_header **bins, block_header *block) { detail::bin_push(bins, block); }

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

uint64_t c_heap_retain_raised(uint64_t budget, uint64_t capacity) {
    const uint64_t room = AP_HEAP_RETAIN_MAX - (budget < AP_HEAP_RETAIN_MAX ? budget : AP_HEAP_RETAIN_MAX);
    return capacity >= room / 2 ? AP_HEAP_RETAIN_MAX : budget + 2 * capacity;
}

uint64_t c_heap_retain_decayed(uint64_t budget, uint64_t idle_ns) {
    const uint64_t periods = idle_ns / AP_HEAP_RETAIN_DECAY_NS;
    const uint64_t halved = periods >= 64 ? 0 : budget >> periods;
    return halved > AP_HEAP_RETAIN_BYTES ? halved : AP_HEAP_RETAIN_BYTES;
}

namespace {

uint64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// What a free large block records about itself, in its payload just past the place of a protocol
// header (whose freed magic stays readable there): what became of its pages, and its neighbours
// in its bin's queue while it waits there. The tags carry the block's address, so bytes a former
// user left never read as a mark.
struct release_mark {
    uint64_t tag;
    block_header *older;  // queue neighbours, while tagged RESIDENT
    block_header *newer;
    uint64_t out_of_huge;  // released, and its range advised out of huge pages
};
constexpr uint64_t MARK_OFFSET = 96;
constexpr uint64_t MARK_END = MARK_OFFSET + sizeof(release_mark);
constexpr uint64_t RESIDENT_TAG = 0x5245534944454e54;  // "RESIDENT": queued, may hand its pages back
constexpr uint64_t KEPT_TAG = 0x4b45505452455349;      // "KEPTRESI": the kernel refused its pages
constexpr uint64_t RELEASED_TAG = 0x52454c4541534544;  // "RELEASED"
constexpr uintptr_t OS_PAGE = 4096;

release_mark *mark_of(const block_header *block) {
    return reinterpret_cast<release_mark *>(
        reinterpret_cast<unsigned char *>(const_cast<block_header *>(block) + 1) + MARK_OFFSET);
}

uint64_t tag(const block_header *block, uint64_t kind) { return kind ^ reinterpret_cast<uintptr_t>(block); }

bool has_mark(const block_header *block, uint64_t kind) {
    return block->capacity >= AP_HEAP_RELEASE_MIN && mark_of(block)->tag == tag(block, kind);
}

heap_retention &retention_of(const block_header *block) {
    return static_cast<heap_page_header *>(block->page)->allocator->retention;
}

uint64_t queue_of(const block_header *block) {
    return c_ap_bin_index(block->capacity) - AP_HEAP_RELEASE_FIRST_BIN;
}

void enqueue(heap_retention &r, block_header *block) {
    const uint64_t q = queue_of(block);
    *mark_of(block) = {tag(block, RESIDENT_TAG), r.newest[q], nullptr, 0};
    if (r.newest[q] != nullptr)
        mark_of(r.newest[q])->newer = block;
    else
        r.oldest[q] = block;
    r.newest[q] = block;
}

void unqueue(heap_retention &r, block_header *block) {
    const uint64_t q = queue_of(block);
    const release_mark *m = mark_of(block);
    (m->older != nullptr ? mark_of(m->older)->newer : r.oldest[q]) = m->newer;
    (m->newer != nullptr ? mark_of(m->newer)->older : r.newest[q]) = m->older;
}

// The whole pages of a block's payload that a release hands back: past the first page (block
// header, protocol header and the mark stay), up to the last page boundary inside the payload.
struct page_run {
    uintptr_t start;
    uintptr_t end;
};

page_run releasable(const block_header *block) {
    const auto payload = reinterpret_cast<uintptr_t>(block + 1);
    const uintptr_t start = (payload + MARK_END + OS_PAGE - 1) & ~(OS_PAGE - 1);
    const uintptr_t end = (payload + block->capacity) & ~(OS_PAGE - 1);
    return {start, end > start ? end : start};
}

// Advises what a release hands back out of huge pages, or back in: khugepaged makes a huge page of
// a 2 MiB range that still has a resident page or two (the block's first page, the next block's
// header), filling in every page handed back there. The range starts at the block's first page,
// so that those of released neighbours meet and the kernel keeps them as one mapping; only the part
// in its page's huge-page interior is advised. True when an advice was given and taken.
bool advise_out_of_huge(const block_header *block, page_run run, int advice) {
    const auto *page = static_cast<const heap_page_header *>(block->page);
    const detail::huge_run huge = detail::huge_interior(page, page->size);
    const uintptr_t first = reinterpret_cast<uintptr_t>(block) & ~(OS_PAGE - 1);
    const uintptr_t start = first > huge.start ? first : huge.start;
    const uintptr_t end = run.end < huge.end ? run.end : huge.end;
    return end > start && ::madvise(reinterpret_cast<void *>(start), end - start, advice) == 0;
}

// Every range advised out of huge pages may split a mapping in up to three, and a process has a
// bounded number of mappings (vm.max_map_count, 65530 by default): past this many such blocks the
// pages handed back go without the advice (and khugepaged may fill them in again).
constexpr uint64_t OUT_OF_HUGE_MAX = 8192;

// False when the kernel keeps the pages (locked memory refuses MADV_DONTNEED).
bool release(heap_retention &r, block_header *block) {
    const page_run run = releasable(block);
    if (run.end == run.start) return true;
    const int err = errno;
    const bool out = r.out_of_huge < OUT_OF_HUGE_MAX && advise_out_of_huge(block, run, MADV_NOHUGEPAGE);
    const bool done = ::madvise(reinterpret_cast<void *>(run.start), run.end - run.start, MADV_DONTNEED) == 0;
    if (!done && out) advise_out_of_huge(block, run, MADV_HUGEPAGE);
    errno = err;
    if (done) {
        r.out_of_huge += out;
        mark_of(block)->out_of_huge = out;
    }
    return done;
}

// The large free blocks whose pages stay resident fit in the budget; past it those of the highest
// bin go first, the oldest of a bin first. Smaller blocks are kept because they are the ones asked
// for again most: every map that grows passes through every smaller table size on its way. Each
// block leaves its queue once per free, so a free does constant work beside its releases.
void keep_within_retention(heap_retention &r, uint64_t budget) {
    uint64_t q = AP_HEAP_RELEASE_BIN_COUNT;
    while (r.resident > budget) {
        while (q > 0 && r.oldest[q - 1] == nullptr) --q;
        if (q == 0) return;  // what stays resident was refused to the kernel
        block_header *block = r.oldest[q - 1];
        unqueue(r, block);
        if (release(r, block)) {
            mark_of(block)->tag = tag(block, RELEASED_TAG);
            r.resident -= block->capacity;
        } else {
            mark_of(block)->tag = tag(block, KEPT_TAG);
        }
    }
}

// The part of a large block taken from a bin that still needs zeroing: all of its first len
// bytes, except the released pages, which the kernel gives back as zeros. A released block asked
// for again means the budget was too small for the blocks this allocator cycles through: it grows
// (c_heap_retain_raised), so that the next round keeps them.
page_run taken_released_run(heap_allocator *allocator, block_header *block) {
    const bool released = has_mark(block, RELEASED_TAG);
    mark_of(block)->tag = 0;
    heap_retention &r = allocator->retention;
    r.last_reuse_ns = now_ns();
    if (!released) return page_run{0, 0};
    r.budget = c_heap_retain_raised(r.budget, block->capacity);
    return releasable(block);
}

void zero_except(void *payload, uint64_t len, page_run zeros) {
    const auto from = reinterpret_cast<uintptr_t>(payload);
    if (zeros.end <= zeros.start || zeros.start >= from + len) {
        detail::zero_fill(payload, len);
        return;
    }
    std::memset(payload, 0, zeros.start - from);
    if (zeros.end < from + len) std::memset(reinterpret_cast<void *>(zeros.end), 0, from + len - zeros.end);
}

}  // namespace

namespace detail {

void *carve_from_pages(heap_allocator *allocator, uint64_t len, uint64_t size, win::CRITICAL_SECTION *lock) {
    const uint64_t need = len + AP_BLOCK_HEADER_SIZE;
    heap_page_header *head = allocator->pages;
    if (head == nullptr || head->used + need > head->size) [[unlikely]] {
        head = heap_page_for(allocator, need, lock);
        if (head == nullptr) {
            lock_leave(lock);
            return nullptr;
        }
    }
    block_header *block = carve(head, len, size);
    lock_leave(lock);
    // Carved from the page's untouched tail: calloc zeroed it and no one has used it since.
    return block + 1;
}

void *heap_alloc_large(heap_allocator *allocator, uint64_t size, win::CRITICAL_SECTION *lock) {
    if (allocator == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (request_refused(size)) return nullptr;
    const uint64_t len = round8(size);
    lock_enter(lock);
    block_header *block = bin_take(allocator->bins, len);
    if (block == nullptr) return carve_from_pages(allocator, len, size, lock);
    block->requested = size;
    block->next_free = nullptr;
    page_run zeros{};
    // The retention is the heap's own: the bins' take rule, which shared memory uses too, knows
    // nothing of it.
    if (block->capacity >= AP_HEAP_RELEASE_MIN) {
        leave_retention(block);
        zeros = taken_released_run(allocator, block);
    }
    lock_leave(lock);
    void *payload = block + 1;
    zero_except(payload, len, zeros);
    return payload;
}

void heap_block_free_large(heap_allocator *allocator, block_header *block, win::CRITICAL_SECTION *lock) {
    lock_enter(lock);
    bin_push(allocator->bins, block);
    if (block->capacity >= AP_HEAP_RELEASE_MIN) {
        heap_retention &r = allocator->retention;
        enqueue(r, block);
        r.resident += block->capacity;
        const uint64_t now = now_ns();
        const uint64_t budget = c_heap_retain_decayed(r.budget, now - r.last_reuse_ns);
        if (budget != r.budget) {
            r.budget = budget;
            r.last_reuse_ns = now;  // one halving per quiet period
        }
        keep_within_retention(r, budget);
    }
    lock_leave(lock);
}

void leave_retention(block_header *block) {
    release_mark *m = mark_of(block);
    if (has_mark(block, RELEASED_TAG)) {
        if (m->out_of_huge == 0) return;
        m->out_of_huge = 0;
        retention_of(block).out_of_huge -= 1;
        const int err = errno;
        advise_out_of_huge(block, releasable(block), MADV_HUGEPAGE);
        errno = err;
        return;
    }
    const bool queued = has_mark(block, RESIDENT_TAG);
    if (!queued && !has_mark(block, KEPT_TAG)) return;
    heap_retention &r = retention_of(block);
    if (queued) unqueue(r, block);
    r.resident -= block->capacity;
    m->tag = 0;
}

}  // namespace detail

void *c_heap_alloc(heap_allocator *allocator, uint64_t size, win::CRITICAL_SECTION *lock) {
    return detail::heap_alloc(allocator, size, lock);
}

void c_heap_block_free(heap_allocator *allocator, block_header *block, win::CRITICAL_SECTION *lock) {
    detail::heap_block_free(allocator, block, lock);
}

uint64_t c_heap_retain_budget(heap_allocator *allocator) { return allocator->retention.budget; }

bool c_heap_block_released(const block_header *block) {
    return block->requested == 0 && has_mark(block, RELEASED_TAG);
}

heap_allocator *c_heap_allocator_new() {
    auto *allocator = static_cast<heap_allocator *>(std::calloc(1, sizeof(heap_allocator)));
    if (allocator == nullptr) return nullptr;
    win::InitializeCriticalSection(&allocator->lock);
    allocator->autopage_capacity = AP_HEAP_AUTOPAGE_CAPACITY;
    allocator->autopage_capacity_max = AP_HEAP_AUTOPAGE_CAPACITY_MAX;
    allocator->autopage_alignment = AP_HEAP_AUTOPAGE_ALIGNMENT;
    allocator->retention.budget = AP_HEAP_RETAIN_BYTES;
    allocator->retention.last_reuse_ns = now_ns();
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
