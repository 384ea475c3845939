// What a forked child makes of the objects it inherits.
//
// The child's copies of the parent's views still show the parent's memory, and the child's
// descriptors share the parent's holds. Left so, a child that frees, reuses or merely tears down
// what it inherited (as an exiting interpreter does) would write into memory the parent still
// uses, and what it reads would change under it as the parent goes on (even a private mapping of
// the object shows the parent's later writes on every page the child has not written yet). So
// the child takes what it inherited as it was at the fork, as it takes the rest of its memory:
//
//   prepare  (registry lock held) a pipe for the child's word that its copies are made, when
//            there is any view to copy
//   child    each view still shared with another process is copied, at its address, into memory
//            of the child's own: anonymous private memory (which later forks share copy-on-write
//            as the heap), or where that is refused (a data limit), an unnamed object that only
//            this child maps. Then the pipe is closed, which lets the parent go on.
//   parent   waits for that close (or for the child's end) before it lets go of the registry
//            lock and the sections' lock; the caller of fork (the interpreter's, which holds its
//            own lock across fork) has not run on either. So the copies are one consistent
//            snapshot: nothing of this process writes the memory while it is copied.
//
// A view that cannot be copied (no memory at all, no descriptor for the pipe) is never left
// shared: its address range is kept, with no access, and marked unreadable, so that its objects
// can be refused (inherited_view_unreadable) instead of read. The inherited descriptors are
// closed (the holds stay the parent's), and the inherited records leave the name map, so that the
// child's own calls by name start afresh.
#include "platform/internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace win {
namespace detail {

namespace {

int copies_made[2] = {-1, -1};  // the pipe of the fork under way: read end, write end

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Fills out with length bytes of the view's memory: read from the object's descriptor where
// the child still has it (a read past the end of a shrunk object gives zeros where the view
// would fault), else from the view itself (a copy this process made, never shrunk).
bool copy_into(void *out, uintptr_t base, const View &view) {
    const int fd = view.section->foreign ? -1 : view.section->fd;
    if (fd < 0) {
        std::memcpy(out, reinterpret_cast<const void *>(base), view.length);
        return true;
    }
    auto *to = static_cast<char *>(out);
    size_t done = 0;
    while (done < view.length) {
        const ssize_t got =
            ::pread(fd, to + done, view.length - done, static_cast<off_t>(view.offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;  // the rest stays zero
        done += static_cast<size_t>(got);
    }
    return true;
}

// The view's memory in anonymous private memory of this process, moved to its address.
bool copy_to_private(uintptr_t base, View &view, int prot) {
    void *copy = ::mmap(nullptr, view.length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (copy == MAP_FAILED) return false;
    if (!copy_into(copy, base, view) ||
        (prot != (PROT_READ | PROT_WRITE) && ::mprotect(copy, view.length, prot) != 0) ||
        ::mremap(copy, view.length, view.length, MREMAP_MAYMOVE | MREMAP_FIXED,
                 reinterpret_cast<void *>(base)) == MAP_FAILED) {
        ::munmap(copy, view.length);
        return false;
    }
    view.shared = false;
    return true;
}

// The view's memory in an unnamed object of this process, mapped at its address. Such memory is
// not counted against a data limit as private memory is; a later fork copies it again.
bool copy_to_unnamed(uintptr_t base, View &view, int prot) {
    int fd = ::memfd_create("vorda-fork-copy", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fallocate(fd, 0, 0, static_cast<off_t>(view.length)) == 0;
    void *copy = ok ? ::mmap(nullptr, view.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ok = copy != MAP_FAILED && copy_into(copy, base, view);
    if (copy != MAP_FAILED) ::munmap(copy, view.length);
    ok = ok && ::mmap(reinterpret_cast<void *>(base), view.length, prot, MAP_SHARED | MAP_FIXED, fd, 0) !=
                   MAP_FAILED;
    ::close(fd);
    return ok;
}

// The view's range with no access and nothing behind it; the shared pages are gone from it.
void make_unreadable(uintptr_t base, View &view) {
    void *at = reinterpret_cast<void *>(base);
    if (::mmap(at, view.length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) ==
        MAP_FAILED)
        ::mprotect(at, view.length, PROT_NONE);  // takes no memory: at least no access
    view.unreadable = true;
    inherited_views_unreadable.store(true, std::memory_order_relaxed);
}

}  // namespace

void Registry::prepare_fork() {
    if (views.empty()) return;
    if (::pipe2(copies_made, O_CLOEXEC) != 0) copies_made[0] = copies_made[1] = -1;
}

void Registry::wait_for_child_copies() {
    close_fd(copies_made[1]);
    if (copies_made[0] < 0) return;
    ErrnoGuard keep;
    char byte;
    while (::read(copies_made[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close_fd(copies_made[0]);
}

void Registry::make_inherited_foreign() {
    close_fd(copies_made[0]);
    // Without the pipe the parent did not wait: no copy would be a snapshot.
    const bool parent_waits = copies_made[1] >= 0;
    for (auto &[base, view] : views) {
        if (!view.shared || view.unreadable) continue;
        const int prot = view.writable ? PROT_READ | PROT_WRITE : PROT_READ;
        if (!parent_waits || (!copy_to_private(base, view, prot) && !copy_to_unnamed(base, view, prot)))
            make_unreadable(base, view);
    }
    close_fd(copies_made[1]);
    auto make_foreign = [](Section *s) {
        s->foreign = true;
        if (s->fd >= 0) {
            ::close(s->fd);
            s->fd = -1;
        }
    };
    for (auto &[handle, object] : handles) {
        if (object->kind == Kind::mapping) make_foreign(object->section);
    }
    for (auto &[base, view] : views) make_foreign(view.section);
    sections.clear();
}

bool Registry::unreadable_at(const void *address) const {
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (const auto &[base, view] : views) {
        if (view.unreadable && at >= base && at - base < view.length) return true;
    }
    return false;
}

}  // namespace detail

constinit std::atomic<bool> inherited_views_unreadable{false};

bool inherited_view_unreadable(LPCVOID address) {
    if (!inherited_views_unreadable.load(std::memory_order_relaxed)) [[likely]]
        return false;
    detail::Registry &r = detail::registry();
    std::lock_guard g(r.lock);
    return r.unreadable_at(address);
}

}  // namespace win
