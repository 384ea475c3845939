// The allocator-protocol header: allocation on the three back ends, release, the vigilant
// integrity checks, reference counting with listener events, and the ownership-tree free.
#include "vorda/allocator_protocol/core/protocol.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vorda/allocator_protocol/core/internal.h"

namespace vorda {

namespace {

constexpr char mismatch_expected_line[] = "[AP_ALLOC_VIGILANT] Expected: 0x%llx, Got: 0x%llx\n";
constexpr char mismatch_raw_line[] = "[AP_ALLOC_VIGILANT] This is likely a raw malloc / calloc'd pointer.\n";
constexpr char already_freed_line[] =
    "[AP_ALLOC_VIGILANT] Pointer %p was already freed (dealloc magic: 0x%llx).\n";

using ull = unsigned long long;

// Every violation ends the process: the lines, one write each, then the flush, then abort.
[[noreturn, gnu::cold, gnu::noinline]] void vigilant_abort() {
    std::fflush(stderr);
    std::abort();
}

[[noreturn, gnu::cold, gnu::noinline]] void vigilant_fail(const char *line) {
    std::fputs(line, stderr);
    vigilant_abort();
}

[[noreturn, gnu::cold, gnu::noinline]] void vigilant_freed(const char *first_line, void *payload) {
    std::fputs(first_line, stderr);
    std::fprintf(stderr, already_freed_line, payload, static_cast<ull>(AP_DEALLOC_MAGIC));
    vigilant_abort();
}

[[noreturn, gnu::cold, gnu::noinline]] void vigilant_mismatch(const char *first_line, uint64_t found) {
    std::fputs(first_line, stderr);
    std::fprintf(stderr, mismatch_expected_line, static_cast<ull>(AP_ALLOC_MAGIC), static_cast<ull>(found));
    std::fputs(mismatch_raw_line, stderr);
    vigilant_abort();
}

[[noreturn, gnu::cold, gnu::noinline]] void vigilant_count(const char *format, int64_t count) {
    std::fprintf(stderr, format, static_cast<long long>(count));
    vigilant_abort();
}

block_header *block_of(allocator_protocol *header) { return reinterpret_cast<block_header *>(header) - 1; }

std::atomic_ref<int64_t> count_of(allocator_protocol *header) {
    return std::atomic_ref<int64_t>(header->ref_count);
}

}  // namespace

allocator_protocol *c_ap_header_new(uint64_t size, const ap_backend &backend) {
    if (size > UINT64_MAX - AP_HEADER_SIZE) [[unlikely]] {
        errno = ENOMEM;
        return nullptr;
    }
    // A locked shared-memory block is unlocked on free through its shm_root, so it must name one.
    if (backend.shm_ctx != nullptr && backend.with_lock && backend.shm_root == nullptr) [[unlikely]] {
        errno = EINVAL;
        return nullptr;
    }
    const uint64_t total = size + AP_HEADER_SIZE;
    allocator_protocol *header;
    if (backend.shm_ctx != nullptr) {
        header = static_cast<allocator_protocol *>(
            c_shm_request(backend.shm_ctx, total, 0, backend.with_lock ? &backend.shm_root->lock : nullptr));
        if (header == nullptr) return nullptr;
        header->shm_root = backend.shm_root;
        header->shm_ctx = backend.shm_ctx;
        header->with_shm = 1;
    } else if (backend.heap != nullptr) {
        header = static_cast<allocator_protocol *>(
            detail::heap_alloc(backend.heap, total, backend.with_lock ? &backend.heap->lock : nullptr));
        if (header == nullptr) return nullptr;
        header->heap = backend.heap;
        header->with_freelist = 1;
    } else {
        header = static_cast<allocator_protocol *>(std::calloc(1, total));
        if (header == nullptr) return nullptr;
    }
    header->with_lock = backend.with_lock;
    header->size = size;
    if (header->owner != nullptr || header->first_child != nullptr || header->next_sibling != nullptr ||
        header->prev_sibling != nullptr) [[unlikely]]
        vigilant_fail("[AP_ALLOC_VIGILANT] ERROR: freshly allocated protocol header is not zeroed!\n");
    header->magic = AP_ALLOC_MAGIC;
    return header;
}

allocator_protocol *c_ap_allocator_protocol_new(uint64_t size, shm_allocator_ctx *shm_ctx,
                                                heap_allocator *heap, uint8_t with_lock) {
    if (size == 0) [[unlikely]] {
        errno = EINVAL;
        return nullptr;
    }
    return c_ap_header_new(size, {.shm_ctx = shm_ctx,
                                  .shm_root = shm_ctx != nullptr ? c_shm_root(shm_ctx) : nullptr,
                                  .heap = heap,
                                  .with_lock = with_lock});
}

void c_ap_notify(allocator_protocol *header, int event, void *payload) {
    const bool live = header->magic == AP_ALLOC_MAGIC;
    for (callback_node *node = header->callbacks; node != nullptr;) {
        callback_node *next = node->next;
        if (node->fn != nullptr) {
            reinterpret_cast<ap_listener_fn>(node->fn)(event, payload, node->user_data);
            if (live && header->magic != AP_ALLOC_MAGIC) return;
        }
        node = next;
    }
}

void c_ap_allocator_protocol_free(allocator_protocol *header) {
    if (header == nullptr) return;
    // Inherited memory that a forked child could not copy: nothing of it may be read or changed.
    if (c_shm_unreadable(c_ap_payload(header))) [[unlikely]]
        return;
    for (callback_node *node = header->callbacks; node != nullptr;) {
        callback_node *next = node->next;
        std::free(node);
        node = next;
    }
    header->magic = AP_DEALLOC_MAGIC;

    // The bins are those of the block's page, and so is the lock of a shared block: a block made
    // by a forked child names the root it inherited, but lies in one of its own. A heap block's
    // lock is the one it was allocated under, named by the header (the page's own allocator).
    block_header **bins = nullptr;
    win::CRITICAL_SECTION *lock = nullptr;
    if (header->with_shm) {
        if (header->with_freelist) [[unlikely]] {
            std::fputs(
                "[c_ap_allocator_protocol_free] ERROR: Protocol cannot have both with_shm "
                "and with_freelist set to true!\n",
                stderr);
            std::abort();
        }
        auto *page = static_cast<shm_page_header *>(block_of(header)->page);
        if (page == nullptr || page->root == nullptr) {
            errno = EINVAL;
            return;
        }
        // A copied block of a root that the forked child could not copy: its bins cannot be read.
        if (c_shm_unreadable(page->root)) [[unlikely]]
            return;
        bins = page->root->bins;
        if (header->with_lock) lock = &page->root->lock;
    } else if (header->with_freelist) {
        auto *page = static_cast<heap_page_header *>(block_of(header)->page);
        if (page == nullptr || page->allocator == nullptr) {
            errno = EINVAL;
            return;
        }
        if (header->with_lock) lock = &(header->heap != nullptr ? header->heap : page->allocator)->lock;
        detail::heap_block_free(page->allocator, block_of(header), lock);
        return;
    } else {
        std::free(header);
        return;
    }
    detail::bin_push_locked(bins, block_of(header), lock);
}

allocator_protocol *c_ap_protocol_from_ptr(void *payload) {
    if (payload == nullptr) return nullptr;
    auto *header =
        reinterpret_cast<allocator_protocol *>(static_cast<unsigned char *>(payload) - AP_HEADER_SIZE);
    const uint64_t magic = header->magic;
    if (magic == AP_ALLOC_MAGIC) [[likely]]
        return header;
    if (magic == AP_DEALLOC_MAGIC)
        vigilant_freed("[AP_ALLOC_VIGILANT] ERROR: Use-after-free detected in c_ap_protocol_from_ptr!\n",
                       payload);
    vigilant_mismatch(
        "[AP_ALLOC_VIGILANT] ERROR: Magic mismatch in c_ap_protocol_from_ptr! Not an "
        "ap-allocated pointer!\n",
        magic);
}

void c_ap_free(void *payload) {
    if (payload == nullptr || c_shm_unreadable(payload)) return;
    allocator_protocol *header = c_ap_protocol_from_ptr(payload);
    c_ap_notify(header, AP_EVENT_FREE, payload);

    const uint64_t magic = header->magic;
    if (magic != AP_ALLOC_MAGIC) [[unlikely]] {
        if (magic == AP_DEALLOC_MAGIC)
            vigilant_freed("[AP_ALLOC_VIGILANT] ERROR: Double free detected in c_ap_free!\n", payload);
        vigilant_mismatch(
            "[AP_ALLOC_VIGILANT] ERROR: Magic mismatch in c_ap_free! Not an ap-allocated pointer!\n", magic);
    }
    if (header->ref_count > 1) [[unlikely]]
        vigilant_fail(
            "[AP_ALLOC_VIGILANT] ERROR: c_ap_free is not allowed while buffer is shared "
            "(ref_count>1)!\n");
    if (header->first_child != nullptr) [[unlikely]]
        vigilant_fail(
            "[AP_ALLOC_VIGILANT] ERROR: c_ap_free on a buffer that still owns children! "
            "Use c_ap_free_owned to free the ownership tree!\n");

    // An owner or sibling in memory that a forked child could not copy keeps its links: they
    // cannot be written there, and nothing of this process reads them.
    if (allocator_protocol *owner = header->owner) {
        allocator_protocol *prev = header->prev_sibling;
        allocator_protocol *next = header->next_sibling;
        if (c_shm_unreadable(owner)) [[unlikely]] {
        } else if (owner->first_child == header) {
            owner->first_child = next;
        } else if (prev != nullptr && !c_shm_unreadable(prev)) {
            prev->next_sibling = next;
        }
        if (next != nullptr && !c_shm_unreadable(next)) next->prev_sibling = prev;
        header->owner = nullptr;
    }
    header->ref_count = 0;
    c_ap_allocator_protocol_free(header);
}

void c_ap_free_owned(void *payload) {
    if (payload == nullptr || c_shm_unreadable(payload)) [[unlikely]]
        return;
    // Depth first without a stack of its own: down through first children to a node that owns
    // none, free it (which unlinks it from its owner, whose next child is then the first), and go
    // on from its owner, until the root itself goes. A child in memory that a forked child could
    // not copy ends the walk of its owner's children: its sibling link lies there too. What it
    // links to stays allocated.
    allocator_protocol *const root = c_ap_protocol_from_ptr(payload);
    allocator_protocol *node = root;
    for (;;) {
        allocator_protocol *child = node->first_child;
        if (child != nullptr && !c_shm_unreadable(child)) {
            node = c_ap_protocol_from_ptr(c_ap_payload(child));
            continue;
        }
        if (child != nullptr) node->first_child = nullptr;  // uncopied: let go of it
        if (node == root) break;
        allocator_protocol *owner = node->owner;
        allocator_protocol *next = node->next_sibling;
        c_ap_free(c_ap_payload(node));
        // The free unlinked it from its owner; should the links not have said so, its next
        // sibling comes next all the same.
        if (owner->first_child == node) owner->first_child = next;
        node = owner;
    }
    c_ap_free(payload);
}

void c_ap_incref(void *payload) {
    if (payload == nullptr || c_shm_unreadable(payload)) [[unlikely]]
        return;
    allocator_protocol *header = c_ap_protocol_from_ptr(payload);
    const int64_t count = count_of(header).fetch_add(1) + 1;
    if (count < 1) [[unlikely]]
        vigilant_count(
            "[AP_ALLOC_VIGILANT] ERROR: incref on over-decref'd allocator protocol "
            "(new_ref_count=%lld)!\n",
            count);
    c_ap_notify(header, AP_EVENT_INCREF, payload);
}

void c_ap_decref(void *payload) {
    if (payload == nullptr || c_shm_unreadable(payload)) [[unlikely]]
        return;
    allocator_protocol *header = c_ap_protocol_from_ptr(payload);
    const int64_t count = count_of(header).fetch_sub(1) - 1;
    if (count < 0) [[unlikely]]
        vigilant_count(
            "[AP_ALLOC_VIGILANT] ERROR: decref on unowned allocator protocol "
            "(new_ref_count=%lld)!\n",
            count);
    if (count > 0) {
        c_ap_notify(header, AP_EVENT_DECREF, payload);
        return;
    }
    c_ap_notify(header, AP_EVENT_LAST_DECREF, payload);
    if constexpr (AP_DECREF_AUTOFREE) c_ap_free_owned(payload);
}

}  // namespace vorda
