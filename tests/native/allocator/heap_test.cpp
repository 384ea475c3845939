// Size classes, the bin rules and the heap page allocator.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "support.h"

// Requests beyond any memory must come back as NULL from calloc, under AddressSanitizer too.
extern "C" [[gnu::visibility("default"), gnu::used]] const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace vorda::test {
namespace {

TEST(BinIndex, ClassBorders) {
    struct Case {
        uint64_t length;
        uint64_t bin;
    };
    const Case cases[] = {
        {0, 0},
        {8, 1},
        {16, 2},
        {65528, 8191},
        {65536, 8192},
        {65544, 8193},
        {131072, 8193},
        {131080, 8194},
        {262144, 8194},
        {1u << 24, 8200},
        {(1u << 24) + 8, 8201},
        {uint64_t{1} << 40, 8201},
        {UINT64_MAX, 8201},
    };
    for (const Case &c : cases) EXPECT_EQ(c_ap_bin_index(c.length), c.bin) << "length " << c.length;
}

// Free blocks made by hand in a bin array, to see which one a take returns.
class Bins : public ::testing::Test {
  protected:
    block_header *bins[AP_HEAP_BIN_COUNT] = {};
    std::vector<std::unique_ptr<block_header>> blocks;

    block_header *free_block(uint64_t capacity) {
        blocks.push_back(std::make_unique<block_header>());
        block_header *b = blocks.back().get();
        b->capacity = capacity;
        b->requested = 99;
        c_ap_bin_push(bins, b);
        return b;
    }
};

TEST_F(Bins, PushMarksFreeAndLinksAtHead) {
    block_header *first = free_block(24);
    block_header *second = free_block(24);
    EXPECT_EQ(first->requested, 0u);
    EXPECT_EQ(bins[3], second);
    EXPECT_EQ(second->next_free, first);
    EXPECT_EQ(c_ap_bin_take(bins, 24), second);  // LIFO
    EXPECT_EQ(c_ap_bin_take(bins, 24), first);
    EXPECT_EQ(c_ap_bin_take(bins, 24), nullptr);
}

TEST_F(Bins, TakeRule) {
    struct Case {
        const char *what;
        std::vector<uint64_t> freed;  // capacities, pushed in order
        uint64_t len;
        uint64_t got;  // capacity of the block taken, 0 for none
    };
    const Case cases[] = {
        {"exact bin first", {24, 16}, 16, 16},
        {"one bin up", {24}, 16, 24},
        {"two bins up", {24}, 8, 24},
        {"three bins up is too far", {32}, 8, 0},
        {"the nearer of two probed bins", {32, 24}, 16, 24},
        {"probe stops at the last exact bin", {65536}, 65528, 65536},
        {"an exact class never reaches a large bin", {65544}, 65536, 0},
        {"large first fit", {100000}, 70000, 100000},
        {"large block too small in its own bin", {100000}, 120000, 0},
        {"a higher large bin is never searched", {131080}, 120000, 0},
        {"the next large class does not look below", {100000}, 140000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(std::begin(bins), std::end(bins), nullptr);
        for (uint64_t capacity : c.freed) free_block(capacity);
        block_header *b = c_ap_bin_take(bins, c.len);
        EXPECT_EQ(b != nullptr ? b->capacity : 0, c.got);
    }
}

TEST_F(Bins, LargeTakeUnlinksFromTheMiddle) {
    block_header *big = free_block(120000);
    block_header *small = free_block(80000);
    block_header *head = free_block(70000);
    EXPECT_EQ(c_ap_bin_take(bins, 100000), big);
    EXPECT_EQ(bins[8193], head);
    EXPECT_EQ(head->next_free, small);
    EXPECT_EQ(small->next_free, nullptr);
}

class Heap : public ::testing::Test {
  protected:
    HeapPtr heap{c_heap_allocator_new()};

    static block_header *block_of(void *payload) { return static_cast<block_header *>(payload) - 1; }
};

TEST_F(Heap, NewAllocatorDefaults) {
    EXPECT_EQ(heap->page_count, 0u);
    EXPECT_EQ(heap->pages, nullptr);
    EXPECT_EQ(heap->autopage_capacity, 65536u);
    EXPECT_EQ(heap->autopage_capacity_max, 16777216u);
    EXPECT_EQ(heap->autopage_alignment, 4096u);
}

TEST_F(Heap, CarvesBlocksBackToBack) {
    void *a = c_heap_alloc(heap.get(), 1, nullptr);
    void *b = c_heap_alloc(heap.get(), 20, nullptr);
    heap_page_header *page = heap->pages;
    ASSERT_NE(page, nullptr);
    auto *base = reinterpret_cast<unsigned char *>(page);
    EXPECT_EQ(a, base + 40 + 40);
    EXPECT_EQ(b, base + 40 + 48 + 40);
    EXPECT_EQ(page->used, 40u + 48 + 64);
    EXPECT_EQ(page->last_block, block_of(b));
    const block_header *ha = block_of(a);
    const block_header *hb = block_of(b);
    EXPECT_EQ(ha->capacity, 8u);
    EXPECT_EQ(ha->requested, 1u);
    EXPECT_EQ(ha->prev_in_page, nullptr);
    EXPECT_EQ(ha->page, page);
    EXPECT_EQ(hb->capacity, 24u);
    EXPECT_EQ(hb->requested, 20u);
    EXPECT_EQ(hb->next_free, nullptr);
    EXPECT_EQ(hb->prev_in_page, ha);
    EXPECT_EQ(page->allocator, heap.get());
}

TEST_F(Heap, FirstPageSize) {
    struct Case {
        uint64_t autopage_capacity;
        uint64_t alignment;
        uint64_t request;
        uint64_t page_size;
    };
    const Case cases[] = {
        {65536, 4096, 16, 65536},     {65536, 4096, 100000, 131072},  // doubled once to pass 100000 + 80
        {65536, 4096, 65536, 131072},                      // a block of 65536 plus 80 bytes of headers
        {1000, 4096, 8, 4096},        {1000, 3, 8, 1000},  // non power of two: still at least the capacity
        {65536, 1, 200000, 262144},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "request " << c.request << " alignment " << c.alignment);
        HeapPtr h{c_heap_allocator_new()};
        h->autopage_capacity = c.autopage_capacity;
        h->autopage_alignment = c.alignment;
        ASSERT_NE(c_heap_alloc(h.get(), c.request, nullptr), nullptr);
        EXPECT_EQ(h->pages->size, c.page_size);
        EXPECT_EQ(h->page_count, 1u);
    }
}

// The head page is made full by hand, so that the next request needs a new page without
// touching the memory of large pages.
TEST_F(Heap, LaterPagesDoubleUpToTheCap) {
    struct Case {
        uint64_t head_size;
        uint64_t request;
        uint64_t next_size;
    };
    const Case cases[] = {
        {65536, 8, 131072},
        {4096, 8, 65536},  // below autopage_capacity: autopage_capacity
        {67108864, 8, 134217728},
        {134217728, 8, 134217728},         // growth stops at 134217728, not at autopage_capacity_max
        {67108864, 134217728, 268435456},  // one request larger than the cap doubles it further
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "head " << c.head_size << " request " << c.request);
        HeapPtr h{c_heap_allocator_new()};
        heap_page_header *head = c_heap_page_new(h.get(), c.head_size, nullptr);
        ASSERT_NE(head, nullptr);
        head->used = head->size;
        void *p = c_heap_alloc(h.get(), c.request, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(h->pages->size, c.next_size);
        EXPECT_EQ(h->pages->next, head);
        EXPECT_EQ(block_of(p)->page, h->pages);
    }
}

TEST_F(Heap, OlderPageWithRoomIsNotCarvedAgain) {
    heap->autopage_capacity = 4096;
    ASSERT_NE(c_heap_alloc(heap.get(), 8, nullptr), nullptr);
    heap_page_header *first = heap->pages;
    ASSERT_NE(c_heap_alloc(heap.get(), 4096, nullptr), nullptr);  // does not fit the first page
    ASSERT_NE(heap->pages, first);
    const uint64_t first_used = first->used;
    void *p = c_heap_alloc(heap.get(), 8, nullptr);
    EXPECT_EQ(block_of(p)->page, heap->pages);
    EXPECT_EQ(first->used, first_used);
}

TEST_F(Heap, ReuseZeroesOnlyTheRequestedLength) {
    auto *p = static_cast<unsigned char *>(c_heap_alloc(heap.get(), 24, nullptr));
    std::memset(p, 0xAB, 24);
    c_ap_bin_push(heap->bins, block_of(p));
    auto *q = static_cast<unsigned char *>(c_heap_alloc(heap.get(), 13, nullptr));
    ASSERT_EQ(q, p);  // bin 2 empty, bin 3 probed
    EXPECT_EQ(block_of(q)->capacity, 24u);
    EXPECT_EQ(block_of(q)->requested, 13u);
    EXPECT_EQ(block_of(q)->next_free, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], 0) << i;
    for (int i = 16; i < 24; ++i) EXPECT_EQ(q[i], 0xAB) << i;
}

// Large blocks freed one after another: the newest that fit in the retention budget keep their
// pages, older ones hand them back (not resident any more) and read as zeros when reused, as do
// the ones that kept their pages (zeroed by hand); the retention keeps a block at once reusable.
// Taking the released ones again grows the budget by twice their size, so a second round of the
// same frees keeps every page.
struct release_case {
    const char *name;
    uint64_t size;
    int blocks;
    int released;  // the oldest ones
};

class HeapRelease : public ::testing::TestWithParam<release_case> {
  protected:
    HeapPtr heap{c_heap_allocator_new()};

    static block_header *block_of(void *payload) { return static_cast<block_header *>(payload) - 1; }
};

bool resident(const void *p) {
    unsigned char in_core = 0;
    const auto page = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095};
    EXPECT_EQ(::mincore(reinterpret_cast<void *>(page), 4096, &in_core), 0);
    return in_core & 1;
}

TEST_P(HeapRelease, OldBlocksHandBackTheirPagesAndComeBackZeroed) {
    const release_case &c = GetParam();
    std::vector<unsigned char *> blocks;
    for (int i = 0; i < c.blocks; ++i) {
        blocks.push_back(static_cast<unsigned char *>(c_heap_alloc(heap.get(), c.size, &heap->lock)));
        ASSERT_NE(blocks.back(), nullptr);
        std::memset(blocks.back(), 0xCD, c.size);
    }
    for (unsigned char *b : blocks)
        c_heap_block_free(heap.get(), reinterpret_cast<block_header *>(b) - 1, &heap->lock);
    for (int i = 0; i < c.blocks; ++i) {
        const auto *block = reinterpret_cast<const block_header *>(blocks[i]) - 1;
        EXPECT_EQ(c_heap_block_released(block), i < c.released) << "block " << i;
        EXPECT_EQ(resident(blocks[i] + c.size / 2), i >= c.released) << "block " << i;
    }
    // LIFO: the newest comes back first; each reads as zeros over its whole length.
    for (int i = c.blocks - 1; i >= 0; --i) {
        auto *again = static_cast<unsigned char *>(c_heap_alloc(heap.get(), c.size, &heap->lock));
        ASSERT_EQ(again, blocks[i]);
        EXPECT_FALSE(c_heap_block_released(reinterpret_cast<block_header *>(again) - 1));
        const unsigned char *nonzero =
            std::find_if(again, again + c.size, [](unsigned char x) { return x != 0; });
        EXPECT_EQ(nonzero, again + c.size) << "block " << i << ": byte " << (nonzero - again) << " not zero";
        std::memset(again, 0xCD, c.size);
    }
    const uint64_t capacity = block_of(blocks[0])->capacity;
    EXPECT_EQ(c_heap_retain_budget(heap.get()),
              AP_HEAP_RETAIN_BYTES + (capacity >= AP_HEAP_RELEASE_MIN ? 2 * c.released * capacity : 0));
    for (unsigned char *b : blocks) c_heap_block_free(heap.get(), block_of(b), &heap->lock);
    for (int i = 0; i < c.blocks; ++i) {
        EXPECT_FALSE(c_heap_block_released(block_of(blocks[i]))) << "second round, block " << i;
        EXPECT_TRUE(resident(blocks[i] + c.size / 2)) << "second round, block " << i;
    }
}

// Blocks of the smallest size that hands pages back that the budget's floor holds.
constexpr int FLOOR_IN_BLOCKS = static_cast<int>(AP_HEAP_RETAIN_BYTES / AP_HEAP_RELEASE_MIN);
static_assert(FLOOR_IN_BLOCKS >= 1);

INSTANTIATE_TEST_SUITE_P(
    Table, HeapRelease,
    ::testing::Values(release_case{"below_the_size_kept", AP_HEAP_RELEASE_MIN - 8, 12, 0},
                      release_case{"within_the_budget", AP_HEAP_RELEASE_MIN, FLOOR_IN_BLOCKS, 0},
                      release_case{"past_the_budget", AP_HEAP_RELEASE_MIN, FLOOR_IN_BLOCKS + 2, 2},
                      release_case{"one_block_larger_than_the_budget", AP_HEAP_RETAIN_BYTES + 4096 + 8, 1,
                                   1}),
    [](const auto &info) { return std::string(info.param.name); });

// The budget grows by twice each block taken again after its release, up to its ceiling, and halves
// per quiet period, down to its floor.
struct budget_case {
    const char *name;
    uint64_t budget;
    uint64_t capacity;  // of a released block taken again
    uint64_t idle_ns;   // then without any large block taken again
    uint64_t expected;
};

class HeapRetainBudget : public ::testing::TestWithParam<budget_case> {};

TEST_P(HeapRetainBudget, GrowsByReuseAndDecaysWhenQuiet) {
    const budget_case &c = GetParam();
    const uint64_t raised = c.capacity == 0 ? c.budget : c_heap_retain_raised(c.budget, c.capacity);
    EXPECT_EQ(c_heap_retain_decayed(raised, c.idle_ns), c.expected);
}

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t PERIOD = AP_HEAP_RETAIN_DECAY_NS;

INSTANTIATE_TEST_SUITE_P(
    Table, HeapRetainBudget,
    ::testing::Values(
        budget_case{"grows_by_twice_the_block", 32 * MiB, 128 * MiB, 0, 288 * MiB},
        budget_case{"kept_within_a_period", 32 * MiB, 128 * MiB, PERIOD - 1, 288 * MiB},
        budget_case{"halves_after_a_period", 32 * MiB, 128 * MiB, PERIOD, 144 * MiB},
        budget_case{"halves_per_period", 512 * MiB, 0, 3 * PERIOD, 64 * MiB},
        budget_case{"never_below_the_floor", 8 * MiB, 0, 2 * PERIOD, AP_HEAP_RETAIN_BYTES},
        budget_case{"a_long_quiet_reaches_the_floor", AP_HEAP_RETAIN_MAX, 0, 200 * PERIOD,
                    AP_HEAP_RETAIN_BYTES},
        budget_case{"capped_at_the_ceiling", AP_HEAP_RETAIN_MAX - MiB, 2 * MiB, 0, AP_HEAP_RETAIN_MAX},
        budget_case{"a_block_past_the_ceiling", 32 * MiB, UINT64_MAX - 8, 0, AP_HEAP_RETAIN_MAX}),
    [](const auto &info) { return std::string(info.param.name); });

// Past the budget the largest free block goes first, even when it is the newest: the smaller
// table sizes are the ones every growing map asks for again.
TEST_F(Heap, PastTheBudgetTheLargestBlockGoesFirst) {
    // Together the small ones fit in the floor; with the large one they do not.
    std::vector<unsigned char *> small;
    for (int i = 0; i < std::max(FLOOR_IN_BLOCKS - 1, 1); ++i) {
        small.push_back(static_cast<unsigned char *>(c_heap_alloc(heap.get(), AP_HEAP_RELEASE_MIN, nullptr)));
        std::memset(small.back(), 0x5A, AP_HEAP_RELEASE_MIN);
    }
    auto *large = static_cast<unsigned char *>(c_heap_alloc(heap.get(), AP_HEAP_RETAIN_BYTES, nullptr));
    std::memset(large, 0x5A, AP_HEAP_RETAIN_BYTES);
    for (unsigned char *b : small) c_heap_block_free(heap.get(), block_of(b), nullptr);
    c_heap_block_free(heap.get(), block_of(large), nullptr);
    EXPECT_TRUE(c_heap_block_released(block_of(large)));
    for (unsigned char *b : small) EXPECT_FALSE(c_heap_block_released(block_of(b)));
}

// Runs body in a forked child, which a spin ends after a minute, and returns its wait status.
template <class Body>
int in_child(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        ::_exit(body());
    }
    int status = -1;
    if (child > 0) ::waitpid(child, &status, 0);
    return status;
}

constexpr int SKIPPED = 77;

// Locked memory refuses MADV_DONTNEED: the blocks whose pages stay count as resident and are not
// tried again, so a free neither spins on them nor hands them back later; a block freed once the
// memory is unlocked goes in their place.
TEST_F(Heap, PagesTheKernelKeepsAreNotTriedAgain) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer MADV_DONTNEED takes these pages after mlockall all the same";
#endif
    const uint64_t size = AP_HEAP_RELEASE_MIN + 4096;
    const int status = in_child([&] {
        if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return SKIPPED;
        unsigned char *kept[2];
        for (unsigned char *&p : kept)
            p = static_cast<unsigned char *>(c_heap_alloc(heap.get(), size, nullptr));
        auto *later = static_cast<unsigned char *>(c_heap_alloc(heap.get(), size, nullptr));
        if (kept[0] == nullptr || kept[1] == nullptr || later == nullptr) return 1;
        for (unsigned char *p : kept) c_heap_block_free(heap.get(), block_of(p), nullptr);
        for (unsigned char *p : kept)
            if (c_heap_block_released(block_of(p)) || !resident(p + size / 2)) return 2;
        ::munlockall();
        c_heap_block_free(heap.get(), block_of(later), nullptr);
        if (!c_heap_block_released(block_of(later)) || resident(later + size / 2)) return 3;
        for (unsigned char *p : kept)
            if (c_heap_block_released(block_of(p))) return 4;
        // Taken again (newest first), the kept ones leave the count: the budget, raised by the
        // released one taken again, holds all three freed once more.
        for (unsigned char *p : {later, kept[1], kept[0]}) {
            if (c_heap_alloc(heap.get(), size, nullptr) != p) return 5;
            std::memset(p, 1, size);
        }
        for (unsigned char *p : {later, kept[1], kept[0]})
            c_heap_block_free(heap.get(), block_of(p), nullptr);
        for (unsigned char *p : {later, kept[1], kept[0]})
            if (c_heap_block_released(block_of(p))) return 6;
        return 0;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == SKIPPED) GTEST_SKIP() << "mlockall refused";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

uint64_t resident_pages(uintptr_t start, uintptr_t end) {
    std::vector<unsigned char> in_core((end - start) / 4096);
    EXPECT_EQ(::mincore(reinterpret_cast<void *>(start), end - start, in_core.data()), 0);
    return static_cast<uint64_t>(
        std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; }));
}

// The VmFlags of the mapping that holds addr ("" when none does).
std::string vm_flags(uintptr_t addr) {
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' '))
            inside = lo <= addr && addr < hi;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line.substr(8) + " ";
    }
    return "";
}

// Pages handed back in a page advised for huge pages stay handed back when a huge page is made of
// their range (MADV_COLLAPSE does at once what khugepaged does in its own time).
TEST_F(Heap, PagesHandedBackStayOutOfHugePages) {
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    const uint64_t size = 4 * huge;
    auto *p = static_cast<unsigned char *>(c_heap_alloc(heap.get(), size, nullptr));
    ASSERT_NE(p, nullptr);
    ASSERT_GE(heap->pages->size, 2 * size);  // a page the heap advises for huge pages
    std::memset(p, 0x5A, size);
    // The payload's whole pages past its first (where the block's own marks stay resident).
    const auto payload = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = (payload + 4096 + 4095) & ~uintptr_t{4095};
    const uintptr_t end = (payload + size) & ~uintptr_t{4095};
    const uintptr_t interior = (payload + huge - 1) & ~(huge - 1);  // advised by the heap
    c_heap_block_free(heap.get(), block_of(p), nullptr);
    ASSERT_TRUE(c_heap_block_released(block_of(p)));
    ASSERT_EQ(resident_pages(start, end), 0u);
    // Where huge pages cannot be made at all, there is nothing to check.
    void *probe = ::mmap(nullptr, 2 * huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const auto aligned = (reinterpret_cast<uintptr_t>(probe) + huge - 1) & ~(huge - 1);
    *reinterpret_cast<volatile char *>(aligned) = 1;
    const bool collapses = ::madvise(reinterpret_cast<void *>(aligned), huge, MADV_COLLAPSE) == 0;
    ::munmap(probe, 2 * huge);
    if (!collapses) GTEST_SKIP() << "no huge pages here";
    EXPECT_NE(vm_flags(interior).find(" nh "), std::string::npos) << vm_flags(interior);
    // Every 2 MiB range the payload touches; those at its ends hold pages still in use.
    for (uintptr_t range = payload & ~(huge - 1); range < payload + size; range += huge)
        ::madvise(reinterpret_cast<void *>(range), huge, MADV_COLLAPSE);
    EXPECT_EQ(resident_pages(start, end), 0u);
    // Taken again, the block is whole and zeroed.
    auto *again = static_cast<unsigned char *>(c_heap_alloc(heap.get(), size, nullptr));
    ASSERT_EQ(again, p);
    EXPECT_EQ(std::find_if(again, again + size, [](unsigned char x) { return x != 0; }), again + size);
    EXPECT_NE(vm_flags(interior).find(" hg "), std::string::npos) << vm_flags(interior);
}

TEST_F(Heap, LockedAllocationLeavesTheLock) {
    void *p = c_heap_alloc(heap.get(), 100, &heap->lock);
    ASSERT_NE(p, nullptr);
    c_ap_bin_push(heap->bins, block_of(p));
    EXPECT_EQ(c_heap_alloc(heap.get(), 100, &heap->lock), p);
    EXPECT_TRUE(lock_is_free(&heap->lock));
}

TEST_F(Heap, AnotherLockAlsoTakesTheAllocatorsOwnForPages) {
    win::CRITICAL_SECTION other;
    win::InitializeCriticalSection(&other);
    ASSERT_NE(c_heap_alloc(heap.get(), 100, &other), nullptr);
    EXPECT_TRUE(lock_is_free(&heap->lock));
    EXPECT_TRUE(lock_is_free(&other));
    win::DeleteCriticalSection(&other);
}

TEST_F(Heap, RefusedRequests) {
    struct Case {
        const char *what;
        bool null_allocator;
        uint64_t autopage_capacity;
        uint64_t alignment;
        uint64_t size;
        int err;
    };
    const Case cases[] = {
        {"NULL allocator", true, 65536, 4096, 8, EINVAL},
        {"size 0", false, 65536, 4096, 0, EINVAL},
        {"autopage_capacity 0 for the first page", false, 0, 4096, 8, EINVAL},
        {"alignment 0", false, 65536, 0, 8, EINVAL},
        {"alignment whose rounding wraps", false, 65536, UINT64_MAX, 8, ENOMEM},
        {"size whose rounding to 8 wraps", false, 65536, 4096, UINT64_MAX - 6, ENOMEM},
        {"largest size", false, 65536, 4096, UINT64_MAX, ENOMEM},
        {"size whose doubled page cannot be represented", false, 65536, 4096, (uint64_t{1} << 63) - 40,
         ENOMEM},
        {"just above the request limit", false, 65536, 4096, (uint64_t{1} << 62) + 1, ENOMEM},
        {"page memory not available", false, 65536, 4096, uint64_t{1} << 62, ENOMEM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HeapPtr h{c_heap_allocator_new()};
        h->autopage_capacity = c.autopage_capacity;
        h->autopage_alignment = c.alignment;
        errno = 0;
        EXPECT_EQ(c_heap_alloc(c.null_allocator ? nullptr : h.get(), c.size, &h->lock), nullptr);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(h->pages, nullptr);
        EXPECT_EQ(h->page_count, 0u);
        EXPECT_TRUE(lock_is_free(&h->lock));
    }
}

TEST_F(Heap, FailedPageLeavesHeadAndBinsAlone) {
    ASSERT_NE(c_heap_alloc(heap.get(), 8, nullptr), nullptr);
    heap_page_header *head = heap->pages;
    const uint64_t used = head->used;
    heap->autopage_alignment = 0;
    errno = 0;
    EXPECT_EQ(c_heap_alloc(heap.get(), 70000, &heap->lock), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(heap->pages, head);
    EXPECT_EQ(head->used, used);
    EXPECT_EQ(heap->page_count, 1u);
    EXPECT_TRUE(lock_is_free(&heap->lock));
}

TEST_F(Heap, PageNewRoundsAndRefusesPagesSmallerThanTheirHeader) {
    heap_page_header *page = c_heap_page_new(heap.get(), 1, nullptr);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->size, 4096u);
    EXPECT_EQ(page->used, 40u);
    EXPECT_EQ(page->last_block, nullptr);
    heap->autopage_alignment = 8;
    errno = 0;
    EXPECT_EQ(c_heap_page_new(heap.get(), 16, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(c_heap_page_new(nullptr, 4096, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(heap->page_count, 1u);
}

}  // namespace
}  // namespace vorda::test
