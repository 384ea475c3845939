// Shared-memory contexts, pages, allocation with and without reuse, reclaim, names and the scan
// for roots of dead processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "../platform/fork_in_time.h"
#include "platform/internal.h"  // the name map (posix_shm_name)
#include "support.h"

namespace vorda::test {
namespace {

// The POSIX object behind a narrow object name, as the platform layer names it.
std::string posix_name(const std::string &narrow_name) {
    win::WCHAR kernel[AP_SHM_NAME_LEN];
    c_shm_kernel_name(narrow_name.c_str(), kernel);
    char out[512];
    EXPECT_TRUE(win::detail::posix_shm_name(kernel, out, sizeof out));
    return out;
}

// Size of the object of that narrow name, or -1 when there is none.
long long object_size(const std::string &narrow_name) {
    int fd = ::shm_open(posix_name(narrow_name).c_str(), O_RDONLY, 0);
    if (fd < 0) return -1;
    struct stat st{};
    ::fstat(fd, &st);
    ::close(fd);
    return st.st_size;
}

// Whether the object of that narrow name opens through the layer (which removes it when nobody
// holds it).
bool opens(const std::string &narrow_name) {
    win::WCHAR kernel[AP_SHM_NAME_LEN];
    c_shm_kernel_name(narrow_name.c_str(), kernel);
    win::HANDLE h = win::OpenFileMappingW(win::FILE_MAP_READ, win::FALSE, kernel);
    if (h != nullptr) win::CloseHandle(h);
    return h != nullptr;
}

block_header *block_of(void *payload) { return static_cast<block_header *>(payload) - 1; }

class Shm : public ::testing::Test {
  protected:
    std::string prefix = unique_prefix();
    CtxPtr ctx{pagewarden_new(nullptr, prefix.c_str())};

    void SetUp() override { ASSERT_NE(ctx, nullptr) << "errno " << errno; }

    shm_root_region *root() const { return ctx->root; }
    shm_page_header *newest() const { return ctx->pages != nullptr ? ctx->pages->page : nullptr; }

    std::string page_name(uint64_t index) const {
        return prefix + "_pg_" + hex(::getpid()) + "_" +
               hex(reinterpret_cast<uintptr_t>(root()) & 0xFFFFFFFFu) + "_" + hex(index);
    }
};

using AllocFn = std::function<void *(shm_allocator_ctx *, size_t, win::CRITICAL_SECTION *)>;

struct Routine {
    const char *name;
    AllocFn alloc;
};

const Routine bump_and_reuse[] = {
    {"c_shm_calloc", c_shm_calloc},
    {"c_shm_request",
     [](shm_allocator_ctx *c, size_t n, win::CRITICAL_SECTION *l) { return c_shm_request(c, n, 1, l); }},
};

TEST_F(Shm, NewContext) {
    const std::string pid = hex(::getpid());
    EXPECT_STREQ(root()->name, (prefix + "_ac_" + pid).c_str());
    EXPECT_EQ(root()->pid, static_cast<uint64_t>(::getpid()));
    EXPECT_STREQ(root()->mutex_name, (prefix + "_mtx_" + pid).c_str());
    EXPECT_STREQ(root()->shm_prefix, prefix.c_str());
    EXPECT_EQ(root()->mapped_size, 0u);
    EXPECT_EQ(root()->page_count, 0u);
    EXPECT_EQ(root()->last_page_name[0], 0);
    EXPECT_EQ(root()->autopage_capacity, 65536u);
    EXPECT_EQ(root()->autopage_capacity_max, 16777216u);
    EXPECT_EQ(root()->autopage_alignment, 4096u);
    EXPECT_EQ(ctx->mapping, nullptr);
    EXPECT_NE(ctx->mutex, nullptr);
    EXPECT_EQ(ctx->pages, nullptr);
    EXPECT_EQ(object_size(root()->name), 66536);
}

TEST_F(Shm, ReleaseRemovesTheObjects) {
    ASSERT_NE(c_shm_calloc(ctx.get(), 8, nullptr), nullptr);
    const std::string root_name = root()->name;
    const std::string page = page_name(0);
    ASSERT_EQ(object_size(page), 65536);
    ctx.reset();
    EXPECT_EQ(object_size(root_name), -1);
    EXPECT_EQ(object_size(page), -1);
}

TEST_F(Shm, SecondContextOfTheSamePrefixExists) {
    errno = 0;
    EXPECT_EQ(pagewarden_new(nullptr, prefix.c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_NE(c_shm_calloc(ctx.get(), 8, nullptr), nullptr);
    // A prefix differing by one leading slash gives the same kernel names.
    errno = 0;
    EXPECT_EQ(pagewarden_new(nullptr, prefix.c_str() + 1), nullptr);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(Shm, FirstBlockOfAFreshContext) {
    struct Case {
        size_t size;
        uint64_t page_size;
        uint64_t used;
    };
    const Case cases[] = {{1, 65536, 600}, {100000, 131072, 552 + 40 + 100000}};
    for (const Routine &r : bump_and_reuse) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << r.name << " size " << c.size);
            CtxPtr fresh{pagewarden_new(nullptr, unique_prefix().c_str())};
            ASSERT_NE(fresh, nullptr);
            void *p = r.alloc(fresh.get(), c.size, &fresh->root->lock);
            ASSERT_NE(p, nullptr);
            shm_page_header *page = fresh->pages->page;
            EXPECT_EQ(page->size, c.page_size);
            EXPECT_EQ(page->used, c.used);
            EXPECT_EQ(p, reinterpret_cast<unsigned char *>(page) + 592);
            EXPECT_EQ(page->root, fresh->root);
            EXPECT_EQ(page->last_block, block_of(p));
            EXPECT_EQ(block_of(p)->page, page);
            EXPECT_EQ(block_of(p)->requested, c.size);
            EXPECT_EQ(fresh->pages->view, page);
            EXPECT_EQ(fresh->pages->mapping, nullptr);
            EXPECT_EQ(fresh->root->page_count, 1u);
            EXPECT_TRUE(lock_is_free(&fresh->root->lock));
        }
    }
}

TEST_F(Shm, RefusedRequests) {
    struct Case {
        const char *what;
        size_t size;
        uint64_t autopage_capacity;
        uint64_t alignment;
        int err;
    };
    const Case cases[] = {
        {"size 0", 0, 65536, 4096, EINVAL},
        {"largest size", SIZE_MAX, 65536, 4096, ENOMEM},
        {"size whose rounding to 8 wraps", SIZE_MAX - 6, 65536, 4096, ENOMEM},
        {"len + 592 above 2^63", (size_t{1} << 63) - 100, 65536, 4096, ENOMEM},
        {"autopage_capacity 0 for the first page", 8, 0, 4096, EINVAL},
        {"alignment 0", 8, 65536, 0, EINVAL},
        {"alignment whose rounding wraps", 8, 65536, UINT64_MAX, ENOMEM},
    };
    for (const Routine &r : bump_and_reuse) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << r.name << ": " << c.what);
            root()->autopage_capacity = c.autopage_capacity;
            root()->autopage_alignment = c.alignment;
            errno = 0;
            EXPECT_EQ(r.alloc(ctx.get(), c.size, &root()->lock), nullptr);
            EXPECT_EQ(errno, c.err);
            EXPECT_EQ(ctx->pages, nullptr);
            EXPECT_EQ(root()->page_count, 0u);
            EXPECT_TRUE(lock_is_free(&root()->lock));
        }
        shm_allocator_ctx rootless{};
        errno = 0;
        EXPECT_EQ(r.alloc(&rootless, 8, nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(r.alloc(nullptr, 8, nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

// Page 0 keeps room, the newest page (1) has none for the request.
TEST_F(Shm, ScanAllPages) {
    struct Case {
        int scan_all_pages;
        uint64_t page_index;
    };
    for (const Case c : {Case{1, 0}, Case{0, 2}}) {
        SCOPED_TRACE(testing::Message() << "scan_all_pages " << c.scan_all_pages);
        CtxPtr fresh{pagewarden_new(nullptr, unique_prefix().c_str())};
        ASSERT_NE(fresh, nullptr);
        ASSERT_NE(c_shm_request(fresh.get(), 1, 0, nullptr), nullptr);
        shm_page_header *first = fresh->pages->page;
        ASSERT_NE(c_shm_page_new(fresh.get(), 4096, nullptr), nullptr);
        void *p = c_shm_request(fresh.get(), 4000, c.scan_all_pages, nullptr);
        ASSERT_NE(p, nullptr);
        shm_page_header *expected = c.page_index == 0 ? first : fresh->pages->page;
        EXPECT_EQ(block_of(p)->page, expected);
        EXPECT_EQ(fresh->root->page_count, c.page_index == 0 ? 2u : 3u);
    }
}

TEST_F(Shm, FreedExactBlockServesTheTwoClassesBelow) {
    struct Case {
        size_t size;
        bool reused;
    };
    const Case cases[] = {{80, true}, {72, true}, {57, true}, {56, false}, {81, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        void *freed = c_shm_request(ctx.get(), 80, 1, nullptr);
        ASSERT_EQ(c_shm_free(freed, nullptr), 0);
        EXPECT_EQ(root()->bins[10], block_of(freed));
        EXPECT_EQ(block_of(freed)->requested, 0u);
        auto *p = static_cast<unsigned char *>(c_shm_request(ctx.get(), c.size, 1, nullptr));
        EXPECT_EQ(p == freed, c.reused);
        if (c.reused) {
            EXPECT_EQ(block_of(p)->capacity, 80u);
            EXPECT_EQ(block_of(p)->requested, c.size);
            EXPECT_EQ(block_of(p)->next_free, nullptr);
            EXPECT_EQ(root()->bins[10], nullptr);
        } else {
            root()->bins[10] = nullptr;
        }
    }
}

TEST_F(Shm, CallocNeverReuses) {
    void *p = c_shm_calloc(ctx.get(), 80, nullptr);
    ASSERT_EQ(c_shm_free(p, nullptr), 0);
    void *q = c_shm_calloc(ctx.get(), 80, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(root()->bins[10], block_of(p));
}

TEST_F(Shm, ReuseZeroesOnlyTheRequestedLength) {
    auto *p = static_cast<unsigned char *>(c_shm_request(ctx.get(), 24, 1, nullptr));
    std::memset(p, 0xCD, 24);
    ASSERT_EQ(c_shm_free(p, &root()->lock), 0);
    auto *q = static_cast<unsigned char *>(c_shm_request(ctx.get(), 10, 1, &root()->lock));
    ASSERT_EQ(q, p);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], 0) << i;
    for (int i = 16; i < 24; ++i) EXPECT_EQ(q[i], 0xCD) << i;
    EXPECT_TRUE(lock_is_free(&root()->lock));
}

TEST_F(Shm, FreeRefusesBlocksWithoutPageOrRoot) {
    errno = 0;
    EXPECT_EQ(c_shm_free(nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    struct {
        block_header header;
        unsigned char payload[8];
    } fake{};
    errno = 0;
    EXPECT_EQ(c_shm_free(fake.payload, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    shm_page_header rootless{};
    fake.header.page = &rootless;
    errno = 0;
    EXPECT_EQ(c_shm_free(fake.payload, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Shm, PageNewCapacity) {
    struct Case {
        size_t capacity;
        uint64_t alignment;
        uint64_t size;
    };
    const Case cases[] = {
        {1, 4096, 4096},
        {5000, 8192, 8192},
        {600, 1, 600},
        {0, 4096, 65536},  // automatic, no page yet
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " alignment " << c.alignment);
        CtxPtr fresh{pagewarden_new(nullptr, unique_prefix().c_str())};
        ASSERT_NE(fresh, nullptr);
        fresh->root->autopage_alignment = c.alignment;
        shm_page_ref *ref = c_shm_page_new(fresh.get(), c.capacity, &fresh->root->lock);
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ(ref->page->size, c.size);
        EXPECT_EQ(ref->page->used, 552u);
        EXPECT_EQ(ref->page->last_block, nullptr);
        EXPECT_EQ(ref, fresh->pages);
        EXPECT_TRUE(lock_is_free(&fresh->root->lock));
    }
}

TEST_F(Shm, PageNewRefusals) {
    struct Case {
        const char *what;
        size_t capacity;
        uint64_t autopage_capacity;
        uint64_t alignment;
        int err;
    };
    const Case cases[] = {
        {"automatic size 0", 0, 0, 4096, EINVAL},
        {"alignment 0", 4096, 65536, 0, EINVAL},
        {"page smaller than its header", 100, 65536, 1, EINVAL},
        {"rounding wraps", SIZE_MAX, 65536, 4096, ENOMEM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        root()->autopage_capacity = c.autopage_capacity;
        root()->autopage_alignment = c.alignment;
        errno = 0;
        EXPECT_EQ(c_shm_page_new(ctx.get(), c.capacity, &root()->lock), nullptr);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(root()->page_count, 0u);
        EXPECT_TRUE(lock_is_free(&root()->lock));
    }
    errno = 0;
    EXPECT_EQ(c_shm_page_new(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The three routines size a page differently once the newest page is full (made so by hand, so
// that large pages are never touched).
TEST_F(Shm, AutomaticPageSizesAfterAFullPage) {
    enum Kind { by_page_new, by_calloc, by_request };
    struct Case {
        Kind kind;
        uint64_t head_size;
        size_t size;
        uint64_t next_size;
    };
    const uint64_t MiB = 1 << 20;
    const Case cases[] = {
        {by_page_new, 4096, 0, 65536},  // 2 x 4096 below autopage_capacity
        {by_page_new, 65536, 0, 131072},
        {by_page_new, 16 * MiB, 0, 16 * MiB},  // capped at autopage_capacity_max
        {by_page_new, 1 * MiB, 65536, 65536},  // a capacity is used as given
        {by_calloc, 4096, 8, 65536},
        {by_calloc, 65536, 8, 131072},
        {by_calloc, 16 * MiB, 8, 16 * MiB},  // at autopage_capacity_max: the same size again
        {by_calloc, 32 * MiB, 8, 32 * MiB},
        {by_calloc, 65536, 200000, 262144},  // doubled to fit the request and the headers
        {by_request, 4096, 8, 65536},
        {by_request, 65536, 8, 131072},
        {by_request, 16 * MiB, 8, 32 * MiB},  // autopage_capacity_max is not read
        {by_request, 64 * MiB, 8, 128 * MiB},
        {by_request, 128 * MiB, 8, 128 * MiB},  // capped at AP_SHM_PAGE_EXTEND_MAX
        {by_request, 256 * MiB, 8, 128 * MiB},
        {by_request, 64 * MiB, 128 * MiB, 256 * MiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "kind " << c.kind << " head " << c.head_size << " size " << c.size);
        CtxPtr fresh{pagewarden_new(nullptr, unique_prefix().c_str())};
        ASSERT_NE(fresh, nullptr);
        shm_page_ref *head = c_shm_page_new(fresh.get(), c.head_size, nullptr);
        ASSERT_NE(head, nullptr);
        head->page->used = head->page->size;
        switch (c.kind) {
            case by_page_new:
                ASSERT_NE(c_shm_page_new(fresh.get(), c.size, nullptr), nullptr);
                break;
            case by_calloc:
                ASSERT_NE(c_shm_calloc(fresh.get(), c.size, nullptr), nullptr);
                break;
            case by_request:
                ASSERT_NE(c_shm_request(fresh.get(), c.size, 0, nullptr), nullptr);
                break;
        }
        EXPECT_EQ(fresh->pages->page->size, c.next_size);
        EXPECT_EQ(fresh->pages->next, head);
    }
}

TEST_F(Shm, PageNameChain) {
    ASSERT_NE(c_shm_request(ctx.get(), 8, 0, nullptr), nullptr);
    shm_page_header *first = newest();
    ASSERT_NE(c_shm_request(ctx.get(), 70000, 0, nullptr), nullptr);
    shm_page_header *second = newest();
    ASSERT_NE(second, first);
    EXPECT_STREQ(first->name, page_name(0).c_str());
    EXPECT_STREQ(second->name, page_name(1).c_str());
    EXPECT_EQ(first->prev_name[0], 0);
    EXPECT_STREQ(second->prev_name, first->name);
    EXPECT_STREQ(root()->last_page_name, second->name);
    EXPECT_EQ(root()->page_count, 2u);
    EXPECT_EQ(root()->mapped_size, first->size + second->size);
    EXPECT_EQ(first->base_offset, 0u);
    EXPECT_EQ(second->base_offset, first->size);
    EXPECT_EQ(object_size(second->name), static_cast<long long>(second->size));
    EXPECT_EQ(ctx->pages->next->page, first);
}

// An object already bearing the next page's name (of a dead process of the same id, which some
// live process still holds, here this test by a shared flock as the layer holds its objects) is
// not taken over: it may be smaller than the page and belongs to someone else. The page takes the
// next index instead, up to 16 taken names; past them the request fails with the reason.
TEST_F(Shm, ExistingObjectsOfPageNamesArePassedOver) {
    for (const int taken : {3, 16}) {
        ctx.reset();
        ctx.reset(pagewarden_new(nullptr, prefix.c_str()));
        ASSERT_NE(ctx, nullptr);
        std::vector<int> held;
        for (int i = 0; i < taken; ++i) {
            // Made under a name of its own, then linked into place sized and held: the scans of
            // other processes never meet it half made or unheld.
            const std::string foreign = posix_name(page_name(static_cast<uint64_t>(i)));
            const std::string making =
                "/vorda_test_plant_" + std::to_string(::getpid()) + "_" + std::to_string(i);
            int fd = ::shm_open(making.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            held.push_back(fd);
            const bool placed = ::ftruncate(fd, 4096) == 0 && ::flock(fd, LOCK_SH) == 0 &&
                                ::link(("/dev/shm" + making).c_str(), ("/dev/shm" + foreign).c_str()) == 0;
            ::shm_unlink(making.c_str());
            ASSERT_TRUE(placed) << std::strerror(errno);
        }
        errno = 0;
        void *payload = c_shm_request(ctx.get(), 8, 0, &root()->lock);
        if (taken < 16) {
            ASSERT_NE(payload, nullptr);
            EXPECT_EQ(root()->page_count, 1u);
            EXPECT_EQ(std::string(root()->last_page_name), page_name(static_cast<uint64_t>(taken)));
            EXPECT_EQ(object_size(page_name(static_cast<uint64_t>(taken))), 65536);
        } else {
            EXPECT_EQ(payload, nullptr);
            EXPECT_EQ(errno, EEXIST);
            EXPECT_EQ(root()->page_count, 0u);
            EXPECT_EQ(ctx->pages, nullptr);
        }
        for (int i = 0; i < taken; ++i) EXPECT_EQ(object_size(page_name(static_cast<uint64_t>(i))), 4096);
        EXPECT_TRUE(lock_is_free(&root()->lock));
        for (int i = 0; i < taken; ++i) {
            ::close(held[static_cast<size_t>(i)]);
            ::shm_unlink(posix_name(page_name(static_cast<uint64_t>(i))).c_str());
        }
    }
}

// A forked child takes its parent's context for a foreign one: its first allocation makes a root
// of its own (named with its pid) and carves from it, and what it frees of the inherited blocks
// goes to its private copy of the parent's root, never to the parent's bins.
TEST_F(Shm, ForkedChildAllocatesFromARootOfItsOwn) {
    void *inherited = c_shm_request(ctx.get(), 16, 0, &root()->lock);
    ASSERT_NE(inherited, nullptr);
    shm_root_region *parents_root = root();
    const int bin = c_ap_bin_index(16);
    const pid_t child = native_test::fork_in_time(inherited);
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        if (!c_shm_inherited(inherited))
            code = 1;
        else if (c_shm_free(inherited, &parents_root->lock) != 0)
            code = 2;
        void *own = c_shm_request(ctx.get(), 16, 0, &parents_root->lock);
        const std::string own_name = prefix + "_ac_" + hex(::getpid());
        if (code == 0 && (own == nullptr || own == inherited || c_shm_inherited(own)))
            code = 3;
        else if (code == 0 &&
                 (ctx->root == parents_root || own_name != ctx->root->name || object_size(own_name) != 66536))
            code = 4;
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(root(), parents_root);
    EXPECT_EQ(root()->bins[bin], nullptr);  // the child's free stayed in its copy
    EXPECT_EQ(block_of(inherited)->requested, 16u);
    EXPECT_FALSE(c_shm_inherited(inherited));
    // The child's root went with it: nobody holds it, so looking for it finds nothing.
    const std::string childs_root = prefix + "_ac_" + hex(static_cast<uint64_t>(child));
    EXPECT_FALSE(opens(childs_root));
    EXPECT_EQ(object_size(childs_root), -1);
}

// The next child forked stops itself before anything of it runs, as a debugger would stop it:
// before the platform layer's fork handler copies what the child inherited. The child's handlers
// run in the order they were registered, and a constructor of this priority runs before the
// layer's objects are made, so before it registers its own.
std::atomic<bool> stop_next_child{false};

void stop_if_asked() {
    if (stop_next_child.load()) ::raise(SIGSTOP);
}

__attribute__((constructor(101))) void register_child_stop() {
    ::pthread_atfork(nullptr, nullptr, stop_if_asked);
}

// A child stopped before it copies is too late once it goes on: none of what it inherited may be
// read. The tree walks then leave alone the owners and children that lie there, and the context
// still serves from a root of its own.
TEST_F(Shm, ChildTooLateForItsCopiesWalksNothingItInherited) {
    allocator_protocol *heap_owner = c_ap_allocator_protocol_new(64, nullptr, nullptr, 0);
    allocator_protocol *shared_child = c_ap_allocator_protocol_new(64, ctx.get(), nullptr, 1);
    allocator_protocol *shared_owner = c_ap_allocator_protocol_new(64, ctx.get(), nullptr, 1);
    allocator_protocol *heap_child = c_ap_allocator_protocol_new(64, nullptr, nullptr, 0);
    ASSERT_TRUE(heap_owner && shared_child && shared_owner && heap_child);
    heap_owner->first_child = shared_child;
    shared_child->owner = heap_owner;
    shared_owner->first_child = heap_child;
    heap_child->owner = shared_owner;
    shm_root_region *parents_root = root();

    stop_next_child = true;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        int code = 0;
        if (win::uncopied_view_error(parents_root) != ETIMEDOUT || !c_shm_unreadable(shared_child)) code = 1;
        c_ap_free_owned(c_ap_payload(heap_owner));  // its child lies in memory it cannot read
        c_ap_free(c_ap_payload(heap_child));        // its owner does
        c_ap_decref(c_ap_payload(shared_owner));
        void *own = c_shm_request(ctx.get(), 16, 0, &parents_root->lock);
        if (code == 0 && (own == nullptr || c_shm_unreadable(own) || c_shm_root(ctx.get()) == parents_root))
            code = 2;
        ::_exit(code);
    }
    stop_next_child = false;
    int status = 0;
    ::waitpid(child, &status, WUNTRACED);  // fork returned once the parent stopped waiting
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    ::kill(child, SIGCONT);
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(heap_owner->first_child, shared_child);  // the parent's tree is as it was
    EXPECT_EQ(heap_child->owner, shared_owner);
    heap_owner->first_child = shared_owner->first_child = nullptr;
    shared_child->owner = heap_child->owner = nullptr;
    for (allocator_protocol *h : {heap_owner, shared_child, shared_owner, heap_child})
        c_ap_free(c_ap_payload(h));
}

// In a forked child, callers that name the lock of the root they inherited and callers that name
// the lock of the child's own root work on the same root: every block is handed out once.
TEST_F(Shm, ForkedChildHandsOutEachBlockOnceWhicheverRootsLockCallersName) {
    shm_root_region *parents_root = root();
    const pid_t child = native_test::fork_in_time(parents_root);
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        if (c_shm_request(ctx.get(), 16, 0, &parents_root->lock) == nullptr) ::_exit(1);
        constexpr int count = 20000;
        std::vector<void *> got[2];
        auto take = [&](int side, win::CRITICAL_SECTION *lock) {
            for (int i = 0; i < count; ++i) got[side].push_back(c_shm_request(ctx.get(), 16, 0, lock));
        };
        std::thread a(take, 0, &parents_root->lock), b(take, 1, &ctx->root->lock);
        a.join();
        b.join();
        std::vector<void *> all(got[0]);
        all.insert(all.end(), got[1].begin(), got[1].end());
        std::sort(all.begin(), all.end());
        const bool distinct = std::adjacent_find(all.begin(), all.end()) == all.end();
        ::_exit(all.front() != nullptr && distinct ? 0 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Shm, ReclaimRollsBackTrailingFreeBlocksOnly) {
    void *a = c_shm_request(ctx.get(), 16, 0, nullptr);
    void *b = c_shm_request(ctx.get(), 24, 0, nullptr);
    const uint64_t used_before_c = newest()->used;
    void *c = c_shm_request(ctx.get(), 32, 0, nullptr);

    ASSERT_EQ(c_shm_free(c, nullptr), 0);
    c_shm_reclaim(ctx.get(), &root()->lock);
    EXPECT_EQ(newest()->used, used_before_c);
    EXPECT_EQ(newest()->last_block, block_of(b));
    EXPECT_EQ(root()->bins[4], nullptr);
    EXPECT_EQ(block_of(c)->prev_in_page, nullptr);
    EXPECT_TRUE(lock_is_free(&root()->lock));

    ASSERT_EQ(c_shm_free(a, nullptr), 0);  // below the live b: stays in its bin
    c_shm_reclaim(ctx.get(), nullptr);
    EXPECT_EQ(newest()->used, used_before_c);
    EXPECT_EQ(root()->bins[2], block_of(a));

    ASSERT_EQ(c_shm_free(b, nullptr), 0);
    c_shm_reclaim(ctx.get(), nullptr);
    EXPECT_EQ(newest()->used, 552u);
    EXPECT_EQ(newest()->last_block, nullptr);
    EXPECT_EQ(root()->bins[2], nullptr);
    EXPECT_EQ(root()->bins[3], nullptr);

    void *again = c_shm_request(ctx.get(), 16, 0, nullptr);
    EXPECT_EQ(again, a);  // rolled-back space is carved again
}

// The free tail of one page rolled back, its blocks freed newest or oldest first, beside a free
// block of the same bin that stays (below a live one): each bin is walked once, whatever the
// order in which its blocks came.
TEST_F(Shm, ReclaimWalksEachBinOnce) {
    constexpr int n = 400;
    for (const bool newest_first : {true, false}) {
        SCOPED_TRACE(newest_first ? "freed newest first" : "freed oldest first");
        void *kept = c_shm_request(ctx.get(), 64, 0, nullptr);
        void *live = c_shm_request(ctx.get(), 16, 0, nullptr);
        const uint64_t used = newest()->used;
        std::vector<void *> tail;
        for (int i = 0; i < n; ++i) tail.push_back(c_shm_request(ctx.get(), 64, 0, nullptr));
        ASSERT_EQ(block_of(tail.back())->page, newest());
        ASSERT_EQ(block_of(kept)->page, newest());
        if (newest_first) std::reverse(tail.begin(), tail.end());
        ASSERT_EQ(c_shm_free(kept, nullptr), 0);
        for (void *p : tail) ASSERT_EQ(c_shm_free(p, nullptr), 0);
        const uint64_t before = detail::reclaim_links_followed;
        c_shm_reclaim(ctx.get(), nullptr);
        EXPECT_LE(detail::reclaim_links_followed - before, uint64_t{n} + 1);
        EXPECT_EQ(newest()->used, used);
        EXPECT_EQ(newest()->last_block, block_of(live));
        EXPECT_EQ(root()->bins[8], block_of(kept));
        EXPECT_EQ(block_of(kept)->next_free, nullptr);
        for (void *p : tail) {
            EXPECT_EQ(block_of(p)->requested, 0u);
            EXPECT_EQ(block_of(p)->prev_in_page, nullptr);
        }
        // What stays is used as before: the kept block serves the next request of its bin, the
        // rolled-back space is carved again after the live block.
        EXPECT_EQ(c_shm_request(ctx.get(), 64, 0, nullptr), kept);
        void *carved = c_shm_request(ctx.get(), 64, 0, nullptr);
        EXPECT_EQ(block_of(carved),
                  reinterpret_cast<block_header *>(reinterpret_cast<unsigned char *>(newest()) + used));
        for (void *p : {kept, live, carved}) ASSERT_EQ(c_shm_free(p, nullptr), 0);
        c_shm_reclaim(ctx.get(), nullptr);
    }
}

TEST_F(Shm, ReclaimPassesOverARefWithoutPage) {
    void *p = c_shm_request(ctx.get(), 16, 0, nullptr);
    ASSERT_EQ(c_shm_free(p, nullptr), 0);
    shm_page_ref pageless{nullptr, nullptr, nullptr, ctx->pages};
    ctx->pages = &pageless;
    errno = 0;
    c_shm_reclaim(ctx.get(), nullptr);
    ctx->pages = pageless.next;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(newest()->used, 552u);
    errno = 0;
    c_shm_reclaim(nullptr, nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Shm, LockedAllocationWithAnotherLock) {
    win::CRITICAL_SECTION other;
    win::InitializeCriticalSection(&other);
    ASSERT_NE(c_shm_request(ctx.get(), 100, 0, &other), nullptr);
    ASSERT_NE(c_shm_calloc(ctx.get(), 100000, &other), nullptr);
    EXPECT_EQ(root()->page_count, 2u);
    EXPECT_TRUE(lock_is_free(&root()->lock));
    EXPECT_TRUE(lock_is_free(&other));
    win::DeleteCriticalSection(&other);
}

TEST(ShmPrefix, LengthLimit) {
    std::string p63 = unique_prefix();
    p63.resize(63, 'x');
    CtxPtr ok{pagewarden_new(nullptr, p63.c_str())};
    ASSERT_NE(ok, nullptr);
    EXPECT_STREQ(ok->root->shm_prefix, p63.c_str());
    ASSERT_NE(c_shm_request(ok.get(), 8, 0, nullptr), nullptr);  // the longest page name fits

    std::string p64 = unique_prefix();
    p64.resize(64, 'y');
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(pagewarden_new(nullptr, p64.c_str()), nullptr);
    const int err = errno;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pagewarden_new: shm_prefix exceeds AP_SHM_PREFIX_MAX (64)\n");
    EXPECT_EQ(err, ENAMETOOLONG);
}

TEST(ShmPrefix, TwoLeadingSlashesKeepOne) {
    const std::string prefix = unique_prefix("//");
    CtxPtr ctx{pagewarden_new(nullptr, prefix.c_str())};
    ASSERT_NE(ctx, nullptr);
    win::WCHAR kernel[AP_SHM_NAME_LEN];
    ASSERT_TRUE(c_shm_kernel_name(ctx->root->name, kernel));
    EXPECT_EQ(narrow(kernel), "Global\\" + prefix.substr(1) + "_ac_" + hex(::getpid()));
    EXPECT_EQ(object_size(ctx->root->name), 66536);
}

TEST(ShmNames, KernelName) {
    struct Case {
        std::string narrow;
        std::u16string kernel;
        bool whole;
    };
    const Case cases[] = {
        {"/c_vorda_shm_ac_1a2b", u"Global\\c_vorda_shm_ac_1a2b", true},
        {"c_vorda_shm_ac_1a2b", u"Global\\c_vorda_shm_ac_1a2b", true},
        {"//x_ac_1", u"Global\\/x_ac_1", true},
        {"/\xC3\xA9", u"Global\\\u00C3\u00A9", true},  // bytes widened, not decoded
        {"/" + std::string(248, 'a'), u"Global\\" + std::u16string(248, u'a'), true},
        {"/" + std::string(249, 'a'), u"Global\\" + std::u16string(248, u'a'), false},
        {std::string(255, 'b'), u"Global\\" + std::u16string(248, u'b'), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.narrow.substr(0, 24));
        win::WCHAR out[AP_SHM_NAME_LEN];
        std::fill(std::begin(out), std::end(out), u'?');
        EXPECT_EQ(c_shm_kernel_name(c.narrow.c_str(), out), c.whole);
        EXPECT_EQ(std::u16string(out), c.kernel);
    }
}

TEST(ShmNames, ProbeName) {
    win::WCHAR out[AP_SHM_NAME_LEN];
    EXPECT_TRUE(c_shm_probe_name("/c_vorda_shm", "ac", 0x1a2b, out));
    EXPECT_EQ(std::u16string(out), u"Global\\c_vorda_shm_ac_1a2b");
    EXPECT_TRUE(c_shm_probe_name("x", "pg", 0xffff, out));
    EXPECT_EQ(std::u16string(out), u"Global\\x_pg_ffff");
    const std::string long_prefix(300, 'p');
    std::fill(std::begin(out), std::end(out), u'?');
    EXPECT_FALSE(c_shm_probe_name(long_prefix.c_str(), "ac", 1, out));
    EXPECT_EQ(std::u16string(out), u"Global\\" + std::u16string(248, u'p'));
}

// A child makes a root and a page under a test prefix and is killed. What nobody else holds goes
// with it: the next look finds nothing and the objects are removed. What a live process still
// holds (here the parent, through the layer) stays, and the parent's scan names root and page.
// A live context of the same prefix (the parent's) is not named.
TEST(ShmStale, ScanReportsRootAndPagesOfAKilledProcessThatAreStillHeld) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held by the parent" : "held by nobody");
        const std::string prefix = unique_prefix();
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            shm_allocator_ctx *ctx = pagewarden_new(nullptr, prefix.c_str());
            uint64_t root_address = 0;
            if (ctx != nullptr && c_shm_calloc(ctx, 8, nullptr) != nullptr)
                root_address = reinterpret_cast<uintptr_t>(ctx->root);
            (void)!::write(ready[1], &root_address, sizeof root_address);
            char c;
            (void)!::read(go[0], &c, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        uint64_t root_address = 0;
        ASSERT_EQ(::read(ready[0], &root_address, sizeof root_address),
                  static_cast<ssize_t>(sizeof root_address));
        ::close(ready[0]);
        const std::string child_hex = hex(static_cast<uint64_t>(child));
        const std::string root_name = prefix + "_ac_" + child_hex;
        const std::string page_name =
            prefix + "_pg_" + child_hex + "_" + hex(root_address & 0xFFFFFFFFu) + "_0";
        std::vector<win::HANDLE> holds;
        for (const std::string *name : {&root_name, &page_name}) {
            win::WCHAR kernel[AP_SHM_NAME_LEN];
            c_shm_kernel_name(name->c_str(), kernel);
            if (held) holds.push_back(win::OpenFileMappingW(win::FILE_MAP_READ, win::FALSE, kernel));
        }
        ::close(go[1]);
        ::kill(child, SIGKILL);
        // Ended but not reaped: dead to the scan, and its id is no other process's meanwhile.
        siginfo_t ended{};
        ::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);
        struct Reap {
            pid_t pid;
            ~Reap() { ::waitpid(pid, nullptr, 0); }
        } reap{child};
        ASSERT_NE(root_address, 0u) << "the child could not make its context";
        for (win::HANDLE h : holds) ASSERT_NE(h, nullptr);
        if (held) {
            EXPECT_EQ(object_size(root_name), 66536);
            EXPECT_EQ(object_size(page_name), 65536);
        }

        CtxPtr live{pagewarden_new(nullptr, prefix.c_str())};  // runs the scan itself
        ASSERT_NE(live, nullptr);
        testing::internal::CaptureStderr();
        c_shm_cleanup_stale(prefix.c_str());
        const std::string out = testing::internal::GetCapturedStderr();

        const std::string pid = std::to_string(child);
        if (held) {
            EXPECT_EQ(out, "[AP] [STALE_SHM] close dangling mapping Global\\" + root_name.substr(1) +
                               " (pid " + pid + ", dead)\n" +
                               "[AP] [STALE_SHM] close dangling mapping Global\\" + page_name.substr(1) +
                               " (pid " + pid + ", dead)\n");
            EXPECT_EQ(object_size(root_name), 66536);  // reported, not deleted
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(object_size(root_name), -1);
            EXPECT_FALSE(opens(page_name));  // held by nobody: removed when found
        }
        for (win::HANDLE h : holds) win::CloseHandle(h);
        EXPECT_EQ(object_size(root_name), -1);  // the last holder took them along
        EXPECT_EQ(object_size(page_name), -1);
    }
}

}  // namespace
}  // namespace vorda::test
