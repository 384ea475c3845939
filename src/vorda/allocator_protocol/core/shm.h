// Named shared-memory allocator: one root region, a chain of pages, blocks carved from them.
//
// A context (process memory) owns one root mapping and the page mappings, newest first:
//
//   shm_allocator_ctx           root mapping "<prefix>_ac_<pid>"          66536 bytes
//   +--------+                  +------------------------------------------------------+
//   | root  -+----------------> | name, pid, mutex_name, mapped_size, last_page_name,  |
//   | mapping|  (NULL once      | page_count, autopage_*, bins[8202], shm_prefix, lock |
//   | mutex  |   mapped)        +------------------------------------------------------+
//   | pages -+-> shm_page_ref -> shm_page_ref -> ... (older)
//   +--------+       | page/view
//                    v
//                  page mapping "<prefix>_pg_<pid>_<root low 32 bits>_<index>"
//                  +-----------------+--------------+---------+-- ... --+----- free tail ---+
//                  | shm_page_header | block_header | payload |         |                   |
//                  |   552 bytes     |   40         |         |         |                   |
//                  +-----------------+--------------+---------+-- ... --+-------------------+
//                                                                       ^ page + used       ^ size
//
// Invariants:
//   root.last_page_name == name of the newest page; page.prev_name == name of the page made
//     before it, so the names chain from the root back to page 0
//   root.mapped_size == sum of page sizes; page.base_offset == sum of the sizes before it
//   root.page_count == number of pages; page i is named with index i, or with a later index
//     when names were found taken by objects that are not this root's (indices only grow)
//   a free block (requested 0) lies in root.bins[c_ap_bin_index(capacity)]
// Every link (bins, block and page pointers, root) is an address of the creating process and
// the lock is a process-local critical section: other processes may read names and counts only.
//
// Kernel names: "Global\" + the narrow name without one leading "/", each byte widened to one
// 16-bit unit, cut at 255 units and terminated.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/windows.h"
#include "vorda/allocator_protocol/core/heap.h"
#include "vorda/constants.h"

namespace vorda {

struct shm_root_region {
    char name[AP_SHM_NAME_LEN];        // "%s_ac_%lx" (prefix, pid)
    uint64_t pid;                      // creator, zero-extended 32-bit id
    char mutex_name[AP_SHM_NAME_LEN];  // "%s_mtx_%lx"
    uint64_t mapped_size;
    char last_page_name[AP_SHM_NAME_LEN];  // empty until the first page
    uint64_t page_count;
    uint64_t autopage_capacity;
    uint64_t autopage_capacity_max;
    uint64_t autopage_alignment;
    block_header *bins[AP_SHM_BIN_COUNT];
    char shm_prefix[AP_SHM_PREFIX_MAX];  // as given, a leading "/" kept
    win::CRITICAL_SECTION lock;
};
static_assert(sizeof(shm_root_region) == 66536);
static_assert(offsetof(shm_root_region, name) == 0);
static_assert(offsetof(shm_root_region, pid) == 256);
static_assert(offsetof(shm_root_region, mutex_name) == 264);
static_assert(offsetof(shm_root_region, mapped_size) == 520);
static_assert(offsetof(shm_root_region, last_page_name) == 528);
static_assert(offsetof(shm_root_region, page_count) == 784);
static_assert(offsetof(shm_root_region, autopage_capacity) == 792);
static_assert(offsetof(shm_root_region, autopage_capacity_max) == 800);
static_assert(offsetof(shm_root_region, autopage_alignment) == 808);
static_assert(offsetof(shm_root_region, bins) == 816);
static_assert(offsetof(shm_root_region, shm_prefix) == 66432);
static_assert(offsetof(shm_root_region, lock) == 66496);

struct shm_page_header {
    uint64_t size;         // bytes of the mapping
    uint64_t used;         // from the page start, this header included
    uint64_t base_offset;  // root.mapped_size before this page
    shm_root_region *root;
    block_header *last_block;
    char name[AP_SHM_NAME_LEN];       // "%s_pg_%lx_%lx_%zx"
    char prev_name[AP_SHM_NAME_LEN];  // the page made before, empty for page 0
};
static_assert(sizeof(shm_page_header) == 552);
static_assert(offsetof(shm_page_header, size) == 0);
static_assert(offsetof(shm_page_header, used) == 8);
static_assert(offsetof(shm_page_header, base_offset) == 16);
static_assert(offsetof(shm_page_header, root) == 24);
static_assert(offsetof(shm_page_header, last_block) == 32);
static_assert(offsetof(shm_page_header, name) == 40);
static_assert(offsetof(shm_page_header, prev_name) == 296);

struct shm_page_ref {
    shm_page_header *page;
    win::HANDLE mapping;  // NULL once the view is mapped
    void *view;           // == page
    shm_page_ref *next;   // next older page
};
static_assert(sizeof(shm_page_ref) == 32);
static_assert(offsetof(shm_page_ref, page) == 0);
static_assert(offsetof(shm_page_ref, mapping) == 8);
static_assert(offsetof(shm_page_ref, view) == 16);
static_assert(offsetof(shm_page_ref, next) == 24);

struct shm_allocator_ctx {
    shm_root_region *root;
    win::HANDLE mapping;  // NULL once the root is mapped
    win::HANDLE mutex;    // held open for the context's life
    shm_page_ref *pages;  // newest first
};
static_assert(sizeof(shm_allocator_ctx) == 32);
static_assert(offsetof(shm_allocator_ctx, root) == 0);
static_assert(offsetof(shm_allocator_ctx, mapping) == 8);
static_assert(offsetof(shm_allocator_ctx, mutex) == 16);
static_assert(offsetof(shm_allocator_ctx, pages) == 24);

inline constexpr uint64_t AP_SHM_ROOT_SIZE = sizeof(shm_root_region);
inline constexpr uint64_t AP_SHM_PAGE_HEADER_SIZE = sizeof(shm_page_header);

// Kernel name of a narrow object name (see the top of this file) into out, always terminated.
// Returns false when the name had to be cut at 255 units.
bool c_shm_kernel_name(const char *narrow, win::WCHAR out[AP_SHM_NAME_LEN]);

// The stale-scan probe "Global\<prefix>_<kind>_<id in hex>" (prefix after one leading "/") into
// out, always terminated. Returns false when it does not fit in 255 units; such a name is never
// made by this system, so the scan skips it.
bool c_shm_probe_name(const char *prefix, const char *kind, unsigned long id,
                      win::WCHAR out[AP_SHM_NAME_LEN]);

// A new context: the stale scan of the prefix, then the root mapping, the named mutex and the
// root's lock. The first argument is not read. NULL prefix means AP_SHM_ALLOCATOR_PREFIX. The
// context keeps its prefix in process memory too, so that a forked child can make a root of its
// own under it even when it could not copy the inherited root.
// NULL on failure, with errno: EEXIST when the root name is in use, ENAMETOOLONG for a prefix of 64
// bytes or more (after a message on stderr), else the errno of the kernel call that failed
// (ENOSPC: no room in the shared-memory file system; EMFILE: no descriptor).
shm_allocator_ctx *pagewarden_new(void *ignored, const char *shm_prefix);

// Releases a context made by pagewarden_new: unmaps every page and the root, closes every handle
// left (the mutex's included), frees the refs and the context. Every block goes with its page.
// NULL is a no-op.
void pagewarden_free(shm_allocator_ctx *ctx);

// Every call below that takes a lock works on a root under that root's own lock as well when the
// lock given is another. A forked child's first allocation from a context it inherited makes a
// root of its own under the same prefix, whether or not it could copy the inherited root.

// Adds a page (capacity 0: the automatic size) and returns its ref, or NULL. A capacity is only
// rounded up to the root's autopage_alignment. errno EINVAL for a NULL context or root, an
// automatic size of 0, an alignment of 0 or a page smaller than its 552-byte header; ENOMEM when
// the rounding cannot be represented; else the errno of the kernel call that failed (ENOSPC,
// EMFILE, or what the page names passed over gave, as c_shm_name_taken lists).
shm_page_ref *c_shm_page_new(shm_allocator_ctx *ctx, size_t capacity, win::CRITICAL_SECTION *lock);

// Bump allocation from the newest page (bins and older pages are never used). A zeroed payload of
// at least size bytes, or NULL: errno EINVAL for a NULL context or root or size 0, else as for
// c_shm_page_new.
void *c_shm_calloc(shm_allocator_ctx *ctx, size_t size, win::CRITICAL_SECTION *lock);

// Allocation with reuse: a free block from the root's bins, else a page with room (every page
// newest first when scan_all_pages is non-zero, else the newest only), else a new page. Errors as
// for c_shm_calloc.
void *c_shm_request(shm_allocator_ctx *ctx, size_t size, int scan_all_pages, win::CRITICAL_SECTION *lock);

// Returns a payload handed out by c_shm_calloc or c_shm_request to the bins of the root its page
// names, under lock when given. 0, or -1 with errno EINVAL for a NULL payload or a block whose
// page or page root is NULL.
int c_shm_free(void *payload, win::CRITICAL_SECTION *lock);

// Rolls back the free blocks at the end of every page (taking them out of their bins); a free
// block below a live one stays. errno EINVAL for a NULL context or root, or a ref without page.
void c_shm_reclaim(shm_allocator_ctx *ctx, win::CRITICAL_SECTION *lock);

namespace detail {
// The bin links that the reclaims of this thread have followed, for the tests of its cost.
extern thread_local uint64_t reclaim_links_followed;
}  // namespace detail

// Reports on stderr every root of a dead process (ids below 65536; see c_shm_root_abandoned)
// still present under the prefix (NULL: AP_SHM_ALLOCATOR_PREFIX), and every page of that root
// found through its name chain. Deletes nothing. Only the roots listed in the shared-memory
// directory are looked at, by id from the current process's upwards (modulo 65536).
void c_shm_cleanup_stale(const char *shm_prefix);

// Calls visit(id, context) for every id (not 0, below 65536) of which a root "<prefix>_ac_<id>"
// is listed in the shared-memory directory, in the order of the stale scan, until visit returns
// false. The listing is only a hint: the root may be gone, or not be one, when it is opened.
void c_shm_each_root_id(const char *shm_prefix, bool (*visit)(win::DWORD id, void *context), void *context);

// Whether the process of that id runs (OpenProcess and GetExitCodeProcess report STILL_ACTIVE).
// Says nothing of processes in other pid namespaces.
bool c_shm_process_alive(win::DWORD id);

// Whether the root of that kernel name, made by the process of that id, lives on without its maker:
// it exists, held by some process, but its maker's lock is gone (win::shm_maker_holds), so the
// maker ended or released the context. A live maker in another pid namespace keeps its lock, and
// so counts as live whatever this namespace's process of that id is. A root without the maker's
// lock counts as live as well while a process of the id runs here. errno is kept.
bool c_shm_root_abandoned(const win::WCHAR *root_kernel_name, win::DWORD id);

// The kernel name as UTF-8 text fit to print: control characters (C0, DEL, C1) are written as
// \xHH. Always terminated, cut when out is too small; returns the bytes written.
size_t c_shm_printable_name(const win::WCHAR *kernel_name, char *out, size_t out_size);

// Whether the errno of a failed page says that the page's name holds something this process may
// not use: an object of another user, anything but a regular file, or an object another process
// of this user holds (EEXIST). A page passes over such names (16 at most) before it fails.
inline bool c_shm_name_taken(int err) {
    return err == EACCES || err == EPERM || err == ELOOP || err == ENXIO || err == EISDIR || err == EEXIST;
}

// Whether the block whose payload (as c_shm_request returned it) is given lies in memory of a
// context this process inherited through fork: its page's root names another process. Such
// memory is the parent's; in the child it is a copy taken at the fork that must not be changed.
bool c_shm_inherited(const void *payload);

// Whether the address (any: a payload, a header, a root, a map) lies in inherited memory that the
// child did not copy at the fork (see win::uncopied_view_error): nothing there may be read or
// written. c_shm_free and the tree walks of protocol.h leave such memory alone.
inline bool c_shm_unreadable(const void *address) {
    return win::any_view_uncopied.load(std::memory_order_relaxed) && address != nullptr &&
           win::uncopied_view_error(address) != 0;
}

// Why the memory at that address was not copied at the fork, as text fit for a message ("out of
// memory at the fork", "no descriptor left at the fork", "the parent stopped waiting for the copy
// at the fork"); NULL when it was copied or never inherited.
const char *c_shm_uncopied_reason(const void *address);

// The context's root, as a forked child's adoption of a root of its own publishes it.
shm_root_region *c_shm_root(const shm_allocator_ctx *ctx);

}  // namespace vorda
