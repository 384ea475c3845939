// Named shared-memory allocator: context creation and release, pages, bump allocation, reuse
// through the root's bins, reclaim of trailing free blocks, and the scan for dead processes' roots.
#include "vorda/allocator_protocol/core/shm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "vorda/allocator_protocol/core/internal.h"

namespace vorda {

using win::CRITICAL_SECTION;
using win::WCHAR;

namespace {

constexpr char16_t kernel_namespace[] = u"Global\\";

const char *after_one_slash(const char *name) { return name[0] == '/' ? name + 1 : name; }

unsigned long current_pid() { return static_cast<unsigned long>(win::GetCurrentProcessId()); }

shm_page_header *newest_page(const shm_allocator_ctx *ctx) {
    return ctx->pages != nullptr ? ctx->pages->page : nullptr;
}

// How a page is sized that its caller leaves to the context: by the routine it is made for.
enum class Growth { extend, calloc, request };

// The size of such a page before page_create rounds it to autopage_alignment, into size: 0, or the
// errno of grow_to_fit. want is what the page must hold for the request, its header included. With
// n the newest page's size, c the root's autopage_capacity, m its autopage_capacity_max and E the
// fixed AP_SHM_PAGE_EXTEND_MAX:
//
//   growth    no page   after a page of n bytes                  then
//   extend    c         c when 2n < c, else min(2n, m)           taken as it is
//   calloc    c         c when n < c, else 2n when n < m, else n  doubled until it holds want
//   request   c         c when n < c, else min(2n, E)            doubled until it holds want
//
// All three double, so that the pages of a root stay few; they differ for what their callers do:
//   extend   makes a page ahead of any request (the allocator class's extend() with no capacity):
//            there is nothing to fit, and the root's two bounds hold the size. It doubles whatever
//            page is newest, where the others take a page below c for one sized by hand and start
//            again at c.
//   calloc   is bump allocation: it carves from the newest page only and never reuses, so a new
//            page is never smaller than the newest; m stops the doubling, it cuts nothing.
//   request  is the protocol's allocation path (and the class's request()), which reuses freed
//            blocks: its pages grow as heap pages do (heap.cpp), up to E, which no root setting
//            changes; a page beyond E is followed by one of E.
int next_page_size(Growth growth, const shm_root_region *root, const shm_page_header *newest, uint64_t want,
                   uint64_t &size) {
    const uint64_t c = root->autopage_capacity;
    const uint64_t n = newest != nullptr ? newest->size : 0;
    switch (growth) {
        case Growth::extend:
            size = newest == nullptr || detail::twice_saturated(n) < c
                       ? c
                       : std::min(detail::twice_saturated(n), root->autopage_capacity_max);
            return 0;
        case Growth::calloc:
            size = newest == nullptr || n < c        ? c
                   : n < root->autopage_capacity_max ? detail::twice_saturated(n)
                                                     : n;
            break;
        case Growth::request:
            size = newest == nullptr || n < c        ? c
                   : n >= AP_SHM_PAGE_EXTEND_MAX / 2 ? AP_SHM_PAGE_EXTEND_MAX
                                                     : 2 * n;
            break;
    }
    return detail::grow_to_fit(size, want);
}

// The index that the name of the page after the newest one starts from: the page count, or past
// the newest page's own index when names were passed over (see make_page_object).
uint64_t next_name_index(const shm_root_region *root) {
    uint64_t next = root->page_count;
    if (root->page_count == 0) return next;
    const char *last = static_cast<const char *>(std::memchr(root->last_page_name, 0, AP_SHM_NAME_LEN));
    const char *mark = last != nullptr ? std::strrchr(root->last_page_name, '_') : nullptr;
    if (mark == nullptr || mark[1] == 0) return next;
    char *end = nullptr;
    const unsigned long long newest = std::strtoull(mark + 1, &end, 16);
    if (*end == 0 && newest != ~0ull && newest + 1 > next) next = newest + 1;
    return next;
}

// A new object of size bytes under the narrow name: its mapping handle, or NULL with errno; EEXIST
// when an object of that name exists already, which is left alone: it is somebody else's (a page
// of a dead process of the same id, say, which may be smaller), and no block is carved from it.
win::HANDLE new_object(const char *name, uint64_t size) {
    WCHAR kernel_name[AP_SHM_NAME_LEN];
    c_shm_kernel_name(name, kernel_name);
    win::SetLastError(win::ERROR_SUCCESS);
    win::HANDLE mapping = win::CreateFileMappingW(win::INVALID_HANDLE_VALUE, nullptr, win::PAGE_READWRITE,
                                                  static_cast<win::DWORD>(size >> 32),
                                                  static_cast<win::DWORD>(size), kernel_name);
    if (mapping == nullptr) {
        errno = win::last_errno();
    } else if (win::GetLastError() == win::ERROR_ALREADY_EXISTS) {
        win::CloseHandle(mapping);
        mapping = nullptr;
        errno = EEXIST;
    }
    return mapping;
}

// A view of the object's first size bytes for reading and writing, or NULL with errno.
void *map_object(win::HANDLE mapping, uint64_t size) {
    void *view = win::MapViewOfFile(mapping, win::FILE_MAP_READ | win::FILE_MAP_WRITE, 0, 0, size);
    if (view == nullptr) errno = win::last_errno();
    return view;
}

// Page names are predictable, so another user may take the next one first; such a name is passed
// over for the next index this many times, after which the page fails with its error.
constexpr int taken_name_tries = 16;

// A new page object of size bytes under the next free page name of the context, written into name:
// its mapping handle, or NULL with errno.
win::HANDLE make_page_object(shm_allocator_ctx *ctx, uint64_t size, char (&name)[AP_SHM_NAME_LEN]) {
    const shm_root_region *root = ctx->root;
    const uint64_t first = next_name_index(root);
    for (int i = 0; i < taken_name_tries; ++i) {
        std::snprintf(name, sizeof name, "%s_pg_%lx_%lx_%llx", root->shm_prefix, current_pid(),
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(root) & 0xFFFFFFFFu),
                      static_cast<unsigned long long>(first + static_cast<uint64_t>(i)));
        if (win::HANDLE mapping = new_object(name, size)) return mapping;
        if (!c_shm_name_taken(errno)) break;
    }
    return nullptr;
}

// Page creation without locking: the caller holds whatever lock guards the context.
shm_page_ref *page_create(shm_allocator_ctx *ctx, uint64_t capacity) {
    shm_root_region *root = ctx->root;
    if (capacity == 0) next_page_size(Growth::extend, root, newest_page(ctx), 0, capacity);
    uint64_t size = 0;
    int err = capacity == 0
                  ? EINVAL
                  : detail::round_page(capacity, root->autopage_alignment, AP_SHM_PAGE_HEADER_SIZE, size);
    if (err != 0) {
        errno = err;
        return nullptr;
    }

    shm_page_header staging{};
    staging.size = size;
    staging.used = AP_SHM_PAGE_HEADER_SIZE;
    auto *ref = static_cast<shm_page_ref *>(std::calloc(1, sizeof(shm_page_ref)));
    if (ref == nullptr) return nullptr;
    win::HANDLE mapping = make_page_object(ctx, size, staging.name);
    void *view = mapping != nullptr ? map_object(mapping, size) : nullptr;
    if (mapping != nullptr) win::CloseHandle(mapping);  // the view keeps the object
    if (view == nullptr) {
        std::free(ref);
        return nullptr;
    }

    auto *page = static_cast<shm_page_header *>(view);
    std::memcpy(page, &staging, sizeof staging);
    ref->page = page;
    ref->view = view;
    page->base_offset = root->mapped_size;
    page->root = root;
    if (root->page_count != 0) {
        std::memcpy(page->prev_name, root->last_page_name, AP_SHM_NAME_LEN);
        page->prev_name[AP_SHM_NAME_LEN - 1] = 0;
    }
    root->mapped_size += size;
    std::memcpy(root->last_page_name, page->name, AP_SHM_NAME_LEN);
    root->last_page_name[AP_SHM_NAME_LEN - 1] = 0;
    root->page_count += 1;
    ref->next = ctx->pages;
    ctx->pages = ref;
    return ref;
}

// A page sized by growth for want bytes, made from inside an allocation that holds `lock`: the
// root's lock is entered as well unless the caller holds that very lock, or none.
shm_page_ref *page_create_nested(shm_allocator_ctx *ctx, Growth growth, uint64_t want,
                                 CRITICAL_SECTION *lock) {
    uint64_t capacity = 0;
    if (int err = next_page_size(growth, ctx->root, newest_page(ctx), want, capacity)) {
        errno = err;
        return nullptr;
    }
    CRITICAL_SECTION *page_lock = lock != nullptr && lock != &ctx->root->lock ? &ctx->root->lock : nullptr;
    detail::lock_enter(page_lock);
    shm_page_ref *ref = page_create(ctx, capacity);
    detail::lock_leave(page_lock);
    return ref;
}

bool has_room(const shm_page_header *page, uint64_t need) {
    return page != nullptr && page->used + need <= page->size;
}

bool usable(const shm_allocator_ctx *ctx) {
    if (ctx != nullptr && c_shm_root(ctx) != nullptr) [[likely]]
        return true;
    errno = EINVAL;
    return false;
}

// Whether the root is this process's own (a readable root that another process made was
// inherited through fork).
bool mine(const shm_root_region *root) { return root->pid == current_pid(); }

// The lock for work on root's bins and pages when the caller asked for `lock`: that lock, and the
// root's own as well when it is another (a caller may pass the lock of the root that the context
// had when it looked, before a forked child adopted a root of its own), so that every change of
// one root is made under its lock, whatever lock the caller names.
class RootGuard {
  public:
    // A lock in memory that a forked child could not copy (the lock of the inherited root that a
    // schematic still names) cannot be taken: the root's own lock stands for it.
    RootGuard(win::CRITICAL_SECTION *lock, shm_root_region *root)
        : lock_(c_shm_unreadable(lock) ? nullptr : lock),
          root_lock_(lock != nullptr && lock != &root->lock ? &root->lock : nullptr) {
        detail::lock_enter(lock_);
        detail::lock_enter(root_lock_);
    }
    ~RootGuard() {
        detail::lock_leave(root_lock_);
        detail::lock_leave(lock_);
    }
    RootGuard(const RootGuard &) = delete;
    RootGuard &operator=(const RootGuard &) = delete;
    // The lock the caller holds through this guard that stands for the root's.
    win::CRITICAL_SECTION *held() const { return root_lock_ != nullptr ? root_lock_ : lock_; }

  private:
    win::CRITICAL_SECTION *lock_;
    win::CRITICAL_SECTION *root_lock_;
};

bool adopt_root_if_inherited(shm_allocator_ctx *ctx);

using detail::zeroed_payload;

}  // namespace

bool c_shm_kernel_name(const char *narrow, WCHAR out[AP_SHM_NAME_LEN]) {
    size_t k = 0;
    for (; kernel_namespace[k] != 0; ++k) out[k] = kernel_namespace[k];
    const auto *p = reinterpret_cast<const unsigned char *>(after_one_slash(narrow));
    for (; *p != 0 && k < AP_SHM_NAME_LEN - 1; ++p) out[k++] = *p;
    out[k] = 0;
    return *p == 0;
}

bool c_shm_probe_name(const char *prefix, const char *kind, unsigned long id, WCHAR out[AP_SHM_NAME_LEN]) {
    char narrow[2 * AP_SHM_NAME_LEN];  // more than a kernel name holds: a name cut here is cut there
    std::snprintf(narrow, sizeof narrow, "%s_%s_%lx", prefix, kind, id);
    return c_shm_kernel_name(narrow, out);
}

namespace {

// Makes the root "<prefix>_ac_<pid>" with its named mutex and lock, and fills ctx's root, mapping
// and mutex; false with errno when it cannot (EEXIST when the root name is in use).
bool make_root(shm_allocator_ctx *ctx, const char *shm_prefix, size_t prefix_len) {
    const unsigned long pid = current_pid();
    char root_name[AP_SHM_NAME_LEN];
    std::snprintf(root_name, sizeof root_name, "%s_ac_%lx", shm_prefix, pid);
    win::HANDLE mapping = new_object(root_name, AP_SHM_ROOT_SIZE);
    if (mapping == nullptr) return false;
    auto *root = static_cast<shm_root_region *>(map_object(mapping, AP_SHM_ROOT_SIZE));
    if (root == nullptr) {
        win::CloseHandle(mapping);
        return false;
    }

    std::memset(root, 0, AP_SHM_ROOT_SIZE);
    std::memcpy(root->name, root_name, sizeof root_name);
    root->pid = pid;
    root->autopage_capacity = AP_SHM_AUTOPAGE_CAPACITY;
    root->autopage_capacity_max = AP_SHM_AUTOPAGE_CAPACITY_MAX;
    root->autopage_alignment = AP_SHM_AUTOPAGE_ALIGNMENT;
    std::memcpy(root->shm_prefix, shm_prefix, prefix_len + 1);
    std::snprintf(root->mutex_name, sizeof root->mutex_name, "%s_mtx_%lx", shm_prefix, pid);

    WCHAR mutex_name[AP_SHM_NAME_LEN];
    c_shm_kernel_name(root->mutex_name, mutex_name);
    win::HANDLE mutex = win::CreateMutexW(nullptr, win::FALSE, mutex_name);
    if (mutex == nullptr) {
        errno = win::last_errno();
        win::UnmapViewOfFile(root);
        win::CloseHandle(mapping);
        return false;
    }
    win::InitializeCriticalSection(&root->lock);

    ctx->root = root;
    ctx->mutex = mutex;
    if constexpr (AP_SHM_UNLINK_ON_MAP)
        win::CloseHandle(mapping);
    else
        ctx->mapping = mapping;
    return true;
}

// A context as pagewarden_new makes it, with its prefix kept in process memory: a forked child
// that could not copy the inherited root cannot read the prefix there.
struct KeptContext {
    shm_allocator_ctx ctx;
    char prefix[AP_SHM_PREFIX_MAX];
};
static_assert(offsetof(KeptContext, ctx) == 0);

// A context whose root another process made is one this process inherited through fork: its
// memory is the parent's (here a private copy, or none), so new blocks come from a root of this
// process's own, made now under the same prefix. The inherited root and pages stay mapped, and
// their refs are let go of without unmapping: blocks the child inherited still live in them.
//
// The new root is published last, with a release store, and every reader of ctx->root loads it
// with acquire (c_shm_root): a caller that sees it sees the context's new pages and handles, and
// works on them under the new root's lock (RootGuard).
std::mutex adoption;
void take_adoption() { adoption.lock(); }
void give_back_adoption() { adoption.unlock(); }
// Held for a root's making, around no wait: taken around every fork, so that a child never finds
// a context half adopted.
constexpr win::ForkState adoption_state{.name = "core.shm.adoption",
                                        .take = take_adoption,
                                        .give_back = give_back_adoption,
                                        .hold = take_adoption,
                                        .release = give_back_adoption};
[[maybe_unused]] const bool adoption_entered = (win::enter_fork_state(&adoption_state), true);

bool adopt_root_if_inherited(shm_allocator_ctx *ctx) {
    shm_root_region *root = c_shm_root(ctx);
    if (!c_shm_unreadable(root) && mine(root)) [[likely]]
        return true;
    std::lock_guard g(adoption);
    root = c_shm_root(ctx);
    if (!c_shm_unreadable(root) && mine(root)) return true;
    const char *prefix = reinterpret_cast<const KeptContext *>(ctx)->prefix;
    shm_allocator_ctx fresh{};
    if (!make_root(&fresh, prefix, std::strlen(prefix))) return false;
    for (shm_page_ref *ref = ctx->pages; ref != nullptr;) {
        shm_page_ref *next = ref->next;
        std::free(ref);
        ref = next;
    }
    if (ctx->mutex != nullptr) win::CloseHandle(ctx->mutex);
    ctx->mapping = fresh.mapping;
    ctx->mutex = fresh.mutex;
    ctx->pages = nullptr;
    std::atomic_ref(ctx->root).store(fresh.root, std::memory_order_release);
    return true;
}

}  // namespace

shm_root_region *c_shm_root(const shm_allocator_ctx *ctx) {
    return std::atomic_ref(const_cast<shm_allocator_ctx *>(ctx)->root).load(std::memory_order_acquire);
}

shm_allocator_ctx *pagewarden_new(void *, const char *shm_prefix) {
    if (shm_prefix == nullptr) shm_prefix = AP_SHM_ALLOCATOR_PREFIX;
    const size_t prefix_len = strnlen(shm_prefix, AP_SHM_PREFIX_MAX);
    if (prefix_len >= AP_SHM_PREFIX_MAX) {
        std::fprintf(stderr, "pagewarden_new: shm_prefix exceeds AP_SHM_PREFIX_MAX (%zu)\n",
                     AP_SHM_PREFIX_MAX);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    auto *kept = static_cast<KeptContext *>(std::calloc(1, sizeof(KeptContext)));
    if (kept == nullptr) return nullptr;
    std::memcpy(kept->prefix, shm_prefix, prefix_len + 1);
    shm_allocator_ctx *ctx = &kept->ctx;
    if constexpr (AP_SHM_STALE_CHECK) c_shm_cleanup_stale(shm_prefix);
    if (!make_root(ctx, shm_prefix, prefix_len)) {
        const int err = errno;
        std::free(ctx);
        errno = err;
        return nullptr;
    }
    return ctx;
}

void pagewarden_free(shm_allocator_ctx *ctx) {
    if (ctx == nullptr) return;
    for (shm_page_ref *ref = ctx->pages; ref != nullptr;) {
        shm_page_ref *next = ref->next;
        if (ref->view != nullptr) win::UnmapViewOfFile(ref->view);
        if (ref->mapping != nullptr) win::CloseHandle(ref->mapping);
        std::free(ref);
        ref = next;
    }
    if (ctx->root != nullptr) {
        if (!c_shm_unreadable(ctx->root)) win::DeleteCriticalSection(&ctx->root->lock);
        win::UnmapViewOfFile(ctx->root);
    }
    if (ctx->mapping != nullptr) win::CloseHandle(ctx->mapping);
    if (ctx->mutex != nullptr) win::CloseHandle(ctx->mutex);
    std::free(ctx);
}

shm_page_ref *c_shm_page_new(shm_allocator_ctx *ctx, size_t capacity, CRITICAL_SECTION *lock) {
    if (!usable(ctx) || !adopt_root_if_inherited(ctx)) return nullptr;
    RootGuard guard(lock, c_shm_root(ctx));
    return page_create(ctx, capacity);
}

void *c_shm_calloc(shm_allocator_ctx *ctx, size_t size, CRITICAL_SECTION *lock) {
    if (!usable(ctx) || detail::request_refused(size) || !adopt_root_if_inherited(ctx)) return nullptr;
    const uint64_t len = detail::round8(size);
    const uint64_t need = len + AP_BLOCK_HEADER_SIZE;
    shm_root_region *root = c_shm_root(ctx);
    block_header *block;
    {
        RootGuard guard(lock, root);
        shm_page_header *page = newest_page(ctx);
        if (!has_room(page, need)) {
            shm_page_ref *ref =
                page_create_nested(ctx, Growth::calloc, need + AP_SHM_PAGE_HEADER_SIZE, guard.held());
            if (ref == nullptr) return nullptr;
            page = ref->page;
        }
        block = detail::carve(page, len, size);
    }
    return zeroed_payload(block, len);
}

namespace {

// The block for a request of len bytes (need with its header): from the bins, else a page.
block_header *take_block(shm_allocator_ctx *ctx, shm_root_region *root, uint64_t len, uint64_t need,
                         size_t size, int scan_all_pages, CRITICAL_SECTION *lock) {
    RootGuard guard(lock, root);
    block_header *block = detail::bin_take(root->bins, len);
    if (block != nullptr) {
        block->next_free = nullptr;
        block->requested = size;
        return block;
    }
    shm_page_header *newest = newest_page(ctx);
    shm_page_header *page = nullptr;
    if (scan_all_pages != 0) {
        for (shm_page_ref *ref = ctx->pages; ref != nullptr && page == nullptr; ref = ref->next)
            if (has_room(ref->page, need)) page = ref->page;
    } else if (has_room(newest, need)) {
        page = newest;
    }
    if (page == nullptr) {
        shm_page_ref *ref =
            page_create_nested(ctx, Growth::request, need + AP_SHM_PAGE_HEADER_SIZE, guard.held());
        if (ref == nullptr) return nullptr;
        page = ref->page;
    }
    return detail::carve(page, len, size);
}

}  // namespace

void *c_shm_request(shm_allocator_ctx *ctx, size_t size, int scan_all_pages, CRITICAL_SECTION *lock) {
    if (!usable(ctx) || detail::request_refused(size) || !adopt_root_if_inherited(ctx)) [[unlikely]]
        return nullptr;
    const uint64_t len = detail::round8(size);
    block_header *block =
        take_block(ctx, c_shm_root(ctx), len, len + AP_BLOCK_HEADER_SIZE, size, scan_all_pages, lock);
    return block != nullptr ? zeroed_payload(block, len) : nullptr;
}

const char *c_shm_uncopied_reason(const void *address) {
    switch (address != nullptr ? win::uncopied_view_error(address) : 0) {
        case 0:
            return nullptr;
        case EMFILE:
        case ENFILE:
            return "no descriptor left at the fork";
        case ETIMEDOUT:
            return "the parent stopped waiting for the copy at the fork";
        case EBADF:
            return "its descriptor was closed before the fork";
        default:
            return "out of memory at the fork";
    }
}

bool c_shm_inherited(const void *payload) {
    if (payload == nullptr) return false;
    if (c_shm_unreadable(payload)) return true;
    const auto *block = static_cast<const block_header *>(payload) - 1;
    const auto *page = static_cast<const shm_page_header *>(block->page);
    return page != nullptr && page->root != nullptr &&
           (c_shm_unreadable(page->root) || page->root->pid != current_pid());
}

int c_shm_free(void *payload, CRITICAL_SECTION *lock) {
    if (c_shm_unreadable(payload)) return 0;  // not this process's memory to change, nor to read
    auto *block = payload != nullptr ? static_cast<block_header *>(payload) - 1 : nullptr;
    auto *page = block != nullptr ? static_cast<shm_page_header *>(block->page) : nullptr;
    if (page == nullptr || page->root == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (c_shm_unreadable(page->root)) [[unlikely]]
        return 0;  // a copied block of a root the child could not copy: its bins cannot be read
    RootGuard guard(lock, page->root);
    c_ap_bin_push(page->root->bins, block);
    return 0;
}

namespace detail {
thread_local uint64_t reclaim_links_followed = 0;
}  // namespace detail

namespace {

// `requested` of a free block being rolled back while the reclaim runs (a block in a bin has 0).
constexpr uint64_t ROLLING_BACK = UINT64_MAX;

// Calls visit for each block of the free tail of every page, newest first. Before the tail is
// marked, a tail block is one with `requested` 0; after, one with ROLLING_BACK.
template <class Visit>
void each_tail_block(shm_allocator_ctx *ctx, uint64_t requested, Visit visit) {
    for (shm_page_ref *ref = ctx->pages; ref != nullptr; ref = ref->next) {
        shm_page_header *page = ref->page;
        if (page == nullptr) continue;
        for (block_header *b = page->last_block; b != nullptr && b->requested == requested;) {
            block_header *older = b->prev_in_page;
            visit(page, b);
            b = older;
        }
    }
}

}  // namespace

void c_shm_reclaim(shm_allocator_ctx *ctx, CRITICAL_SECTION *lock) {
    if (!usable(ctx)) return;
    shm_root_region *root = c_shm_root(ctx);
    // An inherited root's pages are not this process's to roll back.
    if (c_shm_unreadable(root) || !mine(root)) return;
    RootGuard guard(lock, root);
    for (shm_page_ref *ref = ctx->pages; ref != nullptr; ref = ref->next)
        if (ref->page == nullptr) errno = EINVAL;
    // The tail blocks are marked first, then each bin that holds one is walked once, unlinking
    // every marked block it meets: a block found by a search of its bin of its own would cost a
    // walk of the bin each, all of it when the tail was freed newest first.
    each_tail_block(ctx, 0, [](shm_page_header *, block_header *b) { b->requested = ROLLING_BACK; });
    block_header **bins = root->bins;
    uint64_t walked[(AP_SHM_BIN_COUNT + 63) / 64] = {};
    each_tail_block(ctx, ROLLING_BACK, [&](shm_page_header *, block_header *b) {
        const uint64_t bin = c_ap_bin_index(b->capacity);
        if ((walked[bin / 64] >> (bin % 64)) & 1) return;
        walked[bin / 64] |= uint64_t{1} << (bin % 64);
        for (block_header **link = &bins[bin]; *link != nullptr;) {
            ++detail::reclaim_links_followed;
            if ((*link)->requested == ROLLING_BACK)
                *link = (*link)->next_free;
            else
                link = &(*link)->next_free;
        }
    });
    each_tail_block(ctx, ROLLING_BACK, [](shm_page_header *page, block_header *b) {
        page->last_block = b->prev_in_page;
        b->prev_in_page = nullptr;
        b->next_free = nullptr;
        b->requested = 0;
        if (page->used >= b->capacity + AP_BLOCK_HEADER_SIZE)
            page->used -= b->capacity + AP_BLOCK_HEADER_SIZE;
    });
}

namespace {

// One bit per process id below 65536.
constexpr uint32_t scanned_ids = 65536;
using IdSet = uint64_t[scanned_ids / 64];

bool has_id(const IdSet ids, uint32_t id) { return (ids[id / 64] >> (id % 64)) & 1; }
void add_id(IdSet ids, uint32_t id) { ids[id / 64] |= uint64_t{1} << (id % 64); }

// The id that a root file name of the listing carries after its stem, written as "%lx" writes
// it (lower-case hex without leading zeros); 0 when the rest is anything else or too large.
uint32_t root_id(const char *rest) {
    uint32_t id = 0;
    int digits = 0;
    for (const char *p = rest; *p != 0; ++p, ++digits) {
        const char c = *p;
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0 || digits == 4 || (digits == 0 && v == 0)) return 0;
        id = id * 16 + static_cast<uint32_t>(v);
    }
    return id;
}

// Records in ids the ids of the roots listed under the prefix (none when the prefix gives no
// probe name).
void list_roots(const char *prefix, IdSet ids) {
    WCHAR stem[AP_SHM_NAME_LEN];
    // The probe of id 1 ends in "1": the stem is the probe name without it.
    if (!c_shm_probe_name(prefix, "ac", 1, stem)) return;
    stem[std::char_traits<WCHAR>::length(stem) - 1] = 0;
    win::list_shm_objects(
        stem,
        [](const char *rest, void *context) {
            if (const uint32_t id = root_id(rest)) add_id(static_cast<uint64_t *>(context), id);
        },
        ids);
}

// Calls visit for every id in ids but 0, in the order of the probe loop: from the current process
// id upwards, modulo 65536. Stops when visit returns false.
void visit_roots(const IdSet ids, bool (*visit)(win::DWORD id, void *context), void *context) {
    const win::DWORD self = win::GetCurrentProcessId();
    for (uint32_t i = 0; i < scanned_ids; ++i) {
        const win::DWORD id = (self + i) % scanned_ids;
        if (ids[id / 64] == 0) {
            i += 63 - id % 64;  // no root in the rest of this word of ids
            continue;
        }
        if (id != 0 && has_id(ids, id) && !visit(id, context)) return;
    }
}

}  // namespace

void c_shm_each_root_id(const char *shm_prefix, bool (*visit)(win::DWORD id, void *context), void *context) {
    if (shm_prefix == nullptr) shm_prefix = AP_SHM_ALLOCATOR_PREFIX;
    IdSet ids{};
    list_roots(shm_prefix, ids);
    visit_roots(ids, visit, context);
}

bool c_shm_process_alive(win::DWORD id) {
    win::HANDLE process = win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, win::FALSE, id);
    if (process == nullptr) return false;
    win::DWORD code = 0;
    const bool running = win::GetExitCodeProcess(process, &code) && code == win::STILL_ACTIVE;
    win::CloseHandle(process);
    return running;
}

bool c_shm_root_abandoned(const WCHAR *root_kernel_name, win::DWORD id) {
    const int err = errno;
    const bool abandoned = win::shm_maker_holds(root_kernel_name) == 0 && !c_shm_process_alive(id);
    errno = err;
    return abandoned;
}

size_t c_shm_printable_name(const WCHAR *kernel_name, char *out, size_t out_size) {
    if (out_size == 0) return 0;
    size_t n = 0;
    auto put = [&](const char *text, size_t len) {
        if (n + len >= out_size) return false;
        std::memcpy(out + n, text, len);
        n += len;
        return true;
    };
    for (const WCHAR *p = kernel_name; *p != 0; ++p) {
        // A unit as UTF-8 (the names made here hold bytes only): a surrogate, alone in its unit,
        // becomes U+FFFD.
        const char32_t u = *p >= 0xD800 && *p <= 0xDFFF ? 0xFFFD : *p;
        char buf[8];
        size_t len = 0;
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0)) {
            // C0 and C1 controls: a terminal would act on them, or they would start a new line.
            len = static_cast<size_t>(std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(u)));
        } else if (u < 0x80) {
            buf[len++] = static_cast<char>(u);
        } else if (u < 0x800) {
            buf[len++] = static_cast<char>(0xC0 | (u >> 6));
            buf[len++] = static_cast<char>(0x80 | (u & 0x3F));
        } else {
            buf[len++] = static_cast<char>(0xE0 | (u >> 12));
            buf[len++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            buf[len++] = static_cast<char>(0x80 | (u & 0x3F));
        }
        if (!put(buf, len)) break;
    }
    out[n] = 0;
    return n;
}

namespace {

void report_stale(const WCHAR *kernel_name, win::DWORD id) {
    char text[4 * AP_SHM_NAME_LEN];
    if (c_shm_printable_name(kernel_name, text, sizeof text) > 0)
        std::fprintf(stderr, "[AP] [STALE_SHM] close dangling mapping %s (pid %lu, dead)\n", text,
                     static_cast<unsigned long>(id));
}

// Copies a name field of a foreign region, which may lack its terminator.
void copy_name(char (&out)[AP_SHM_NAME_LEN], const char *field) {
    std::memcpy(out, field, AP_SHM_NAME_LEN);
    out[AP_SHM_NAME_LEN - 1] = 0;
}

// Copies the first `length` bytes of a named object; false when the object is gone, refused or
// shorter. Read, not mapped: its owner may shrink it while we read.
bool read_region(const WCHAR *kernel_name, void *out, size_t length) {
    return win::read_shm_object(kernel_name, out, length) == static_cast<long long>(length);
}

// No process makes more pages than this under one root (sizes double), and no walk of names read
// from another process's memory goes further, whatever that memory says.
constexpr uint64_t page_walk_limit = 4096;

// Page names carry the dead root's address, which no process id gives; they are found instead
// through the root's last_page_name and each page's prev_name, newest first. Those names come from
// memory anybody of this user may have written: the walk stops at a name already seen, after the
// root's page count, and after page_walk_limit pages.
void report_stale_pages(const WCHAR *root_kernel_name, win::DWORD id) {
    struct {
        char name[AP_SHM_NAME_LEN];
        uint64_t pid;
        char mutex_name[AP_SHM_NAME_LEN];
        uint64_t mapped_size;
        char last_page_name[AP_SHM_NAME_LEN];
        uint64_t page_count;
    } root_names;
    static_assert(sizeof root_names == offsetof(shm_root_region, autopage_capacity));
    if (!read_region(root_kernel_name, &root_names, sizeof root_names)) return;
    char name[AP_SHM_NAME_LEN];
    copy_name(name, root_names.last_page_name);
    try {
        std::unordered_set<std::string> seen;
        const uint64_t limit = std::min(root_names.page_count, page_walk_limit);
        for (uint64_t walked = 0; walked < limit && name[0] != 0; ++walked) {
            if (!seen.emplace(name).second) return;
            WCHAR kernel_name[AP_SHM_NAME_LEN];
            c_shm_kernel_name(name, kernel_name);
            shm_page_header page;
            if (!read_region(kernel_name, &page, sizeof page)) return;
            report_stale(kernel_name, id);
            copy_name(name, page.prev_name);
        }
    } catch (...) {
        // Out of memory for the names seen: the report ends here.
    }
}

// A root is dead when the process that made it no longer has it (see c_shm_root_abandoned).
bool report_root_if_dead(win::DWORD id, void *context) {
    const char *prefix = static_cast<const char *>(context);
    WCHAR probe[AP_SHM_NAME_LEN];
    if (!c_shm_probe_name(prefix, "ac", id, probe) || !c_shm_root_abandoned(probe, id)) return true;
    report_stale(probe, id);
    report_stale_pages(probe, id);
    return true;
}

}  // namespace

void c_shm_cleanup_stale(const char *shm_prefix) {
    if (shm_prefix == nullptr) shm_prefix = AP_SHM_ALLOCATOR_PREFIX;
    c_shm_each_root_id(shm_prefix, report_root_if_dead, const_cast<char *>(shm_prefix));
}

}  // namespace vorda
