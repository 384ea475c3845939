// What a forked child makes of the objects it inherits.
//
// The child's copies of the parent's views still show the parent's memory, and the child's
// descriptors share the parent's holds. Left so, a child that frees, reuses or merely tears down
// what it inherited (as an exiting interpreter does) would write into memory the parent still
// uses, and what it reads would change under it as the parent goes on (even a private mapping of
// the object shows the parent's later writes on every page the child has not written yet). So
// the child takes what it inherited as it was at the fork, as it takes the rest of its memory:
//
//   prepare  (registry lock held) when there is any view to copy, the fork gets its number, its
//            word in a page that parent and child share is set to "pending" for that number, and
//            a socket pair is made (the pipe) whose one end only this fork's child keeps. The
//            prepare handler maps the page (anonymous shared memory, no descriptor) at the first fork of each
//            process that has views and keeps it for its later forks; a forked child drops the
//            page it inherited (its parent's) and maps its own at its own first fork. Where the
//            page cannot be mapped, the child finds no word and copies nothing.
//   child    first checks that each descriptor it copies from is still the object this process
//            opened (its device and inode): a descriptor the user closed, perhaps reused for
//            another file, is never read, and its views are refused. Then each view still shared
//            with another process is copied, at its address, into memory of the child's own:
//            anonymous private memory (which later forks share copy-on-write as the heap), or
//            where that is refused (a data or address-space limit), an unnamed object filled from
//            the object's descriptor without a second mapping, then mapped over the view. Then
//            the child swaps its fork's word from "pending" to "copied", and writes to its end of
//            the pipe and closes it.
//   parent   closes the child's end and waits for "copied", or for the pipe to close without it
//            (the child has ended, at whatever point: before its handler ran too), before it
//            lets go of the registry lock and the sections' lock; the caller of fork (the
//            interpreter's, which holds its own lock across fork) has not run on either. So the
//            copies are one consistent snapshot: nothing of this process writes the memory while
//            it is copied. A fork that made no child (errno says so, see handles.cpp) is not
//            waited for.
//
// The parent knows its child by the pipe, which the kernel closes when the child ends, not by a
// process id: the handler after fork is not told what fork returned, and an id the child reports
// is one of its own pid namespace, which need not be its parent's.
//
// The word holds the number of the fork it serves with its state; each arrow is one
// compare-and-swap from "pending" of that number, and the first of the two to come wins:
//
//   n:pending --+--(child of fork n: every copy made or refused)--> n:copied    the copies count
//               |
//               +--(parent: bound passed, or no child)----------> n:too late  the child keeps none
//
// A child that comes too late finds its swap refused, whatever later fork the word serves by then:
// it never changes the state of another fork, and takes none of its copies for a snapshot. The
// number has 30 bits: only a child stopped for 2^30 of its parent's forks could mistake a word.
//
// The parent's wait is bounded: one second plus ten times what the copy of every shared view
// should take (about a millisecond per MiB and a fifth of one per view), so a child that is
// stopped, traced or starved cannot hold its parent. A signal that reaches the parent meanwhile
// ends the wait early; the wait goes on to its bound, and the interpreter handles the signal when
// fork returns. Without a descriptor for the pipe the parent waits on the word alone, and a child
// that ends without its swap then holds it for the bound.
//
// A view that is not copied (no memory, no descriptor, too late) is never left shared: its
// address range is kept, with no access, and recorded with the reason, so that its objects can be
// refused (uncopied_view_error) instead of read. The inherited descriptors are closed (the holds
// stay the parent's), and the inherited records leave the name map, so that the child's own calls
// by name start afresh.
#include "platform/internal.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace win {
namespace detail {

namespace {

// The states of a fork's word, in its low bits; the fork's number above them.
enum : uint32_t { pending = 1, copied = 2, too_late = 3 };
constexpr int state_bits = 2;
constexpr uint32_t word_of(uint32_t fork, uint32_t state) { return fork << state_bits | state; }

// The page parent and child share across a fork, mapped by the process that forks (see above).
struct Handshake {
    std::atomic<uint32_t> word;
};
Handshake *handshake = nullptr;
// The number of the fork under way, the last one given out; a child keeps the one of its fork.
uint32_t fork_number = 0;
// Whether the fork under way has a child that waits on the word (there are views to copy).
bool handshake_armed = false;
// The pipe of the fork under way, -1 where there is none: the parent reads [0], the child writes [1].
int death_notice[2] = {-1, -1};
// What the copies of the fork under way should take, in nanoseconds.
int64_t expected_copy_ns = 0;

constexpr int64_t wait_floor_ns = 1'000'000'000;
// What a copy costs here: about a millisecond per MiB, and a fifth of one per view for the calls
// that make each copy (on a loaded machine, a thousand small views take as long as 200 MiB).
constexpr int64_t copy_ns_per_mib = 1'000'000;
constexpr int64_t copy_ns_per_view = 200'000;
constexpr int64_t wait_factor = 10;

void futex_wait(std::atomic<uint32_t> &word, uint32_t expected, int64_t ns) {
    struct timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT, expected, &t, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> &word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void close_end(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Waits until the word leaves `expected` or ns pass; false when the child is known to have ended
// without changing it (its end of the pipe closed).
bool wait_for_word(const std::atomic<uint32_t> &word, uint32_t expected, int64_t ns) {
    if (death_notice[0] < 0) {
        futex_wait(const_cast<std::atomic<uint32_t> &>(word), expected, ns);
        return true;
    }
    struct pollfd p{death_notice[0], POLLIN, 0};
    const int ms = static_cast<int>(ns / 1'000'000) + 1;
    if (::poll(&p, 1, ms) <= 0) return true;  // time, or a signal: the caller looks again
    // The child writes only after its swap; the pipe closing without that is the child's end.
    return word.load(std::memory_order_acquire) != expected;
}

// Whether the descriptor is still the object recorded for it: the user may have closed it, and
// the number may now stand for another file.
bool still_the_object(const Section &s) {
    struct stat st{};
    return ::fstat(s.fd, &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino;
}

// Calls step(done) until length bytes are done: step moves bytes from done on and returns how
// many, 0 at the end of what there is (the rest is left as it is: zero), or -1 with errno. 0, or
// the errno.
template <class Step>
int move_all(size_t length, Step step) {
    for (size_t done = 0; done < length;) {
        const ssize_t got = step(done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return 0;
}

// Fills out with length bytes of the view's memory: read from the object's descriptor where
// the child still has it (a read past the end of a shrunk object gives zeros where the view
// would fault), else from the view itself (a copy this process made, never shrunk).
int copy_into(void *out, uintptr_t base, const View &view) {
    const int fd = view.section->foreign ? -1 : view.section->fd;
    if (fd < 0) {
        std::memcpy(out, reinterpret_cast<const void *>(base), view.length);
        return 0;
    }
    auto *to = static_cast<char *>(out);
    return move_all(view.length, [&](size_t done) {
        return ::pread(fd, to + done, view.length - done, static_cast<off_t>(view.offset + done));
    });
}

// The view's memory in anonymous private memory of this process, moved to its address: 0, or the
// errno of what failed.
int copy_to_private(uintptr_t base, View &view, int prot) {
    void *copy = ::mmap(nullptr, view.length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (copy == MAP_FAILED) return errno;
    int err = copy_into(copy, base, view);
    if (err == 0 && prot != (PROT_READ | PROT_WRITE) && ::mprotect(copy, view.length, prot) != 0) err = errno;
    if (err == 0 && ::mremap(copy, view.length, view.length, MREMAP_MAYMOVE | MREMAP_FIXED,
                             reinterpret_cast<void *>(base)) == MAP_FAILED)
        err = errno;
    if (err != 0) {
        ::munmap(copy, view.length);
        return err;
    }
    view.shared = false;
    return 0;
}

// Writes the view's bytes into the unnamed object `to` without mapping anything: from the
// object's descriptor where the child still has it (a shrunk object leaves the rest zero), else
// from the view's memory (a copy this process made, never shrunk).
int fill_unnamed(int to, uintptr_t base, const View &view) {
    const int from = view.section->foreign ? -1 : view.section->fd;
    return move_all(view.length, [&](size_t done) -> ssize_t {
        const size_t left = view.length - done;
        if (from < 0)
            return ::pwrite(to, reinterpret_cast<const char *>(base) + done, left, static_cast<off_t>(done));
        loff_t in = static_cast<loff_t>(view.offset + done), out = static_cast<loff_t>(done);
        const ssize_t got = ::copy_file_range(from, &in, to, &out, left, 0);
        if (got >= 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
            return got;
        // No copy between these file systems: the same through the pipe-less sendfile.
        off_t at = static_cast<off_t>(view.offset + done);
        if (::lseek(to, static_cast<off_t>(done), SEEK_SET) < 0) return -1;
        return ::sendfile(to, from, &at, left);
    });
}

// The view's memory in an unnamed object of this process, mapped over the view: 0, or the errno
// of what failed. Such memory is not counted against a data limit as private memory is, and the
// copy maps nothing beside the view, so it fits under an address-space limit too; a later fork
// copies it again.
int copy_to_unnamed(uintptr_t base, View &view, int prot) {
    int fd = ::memfd_create("vorda-fork-copy", MFD_CLOEXEC);
    if (fd < 0) return errno;
    int err = reserve(fd, view.length);
    if (err == 0) err = fill_unnamed(fd, base, view);
    if (err == 0 && ::mmap(reinterpret_cast<void *>(base), view.length, prot, MAP_SHARED | MAP_FIXED, fd,
                           0) == MAP_FAILED)
        err = errno;
    ::close(fd);
    return err;
}

// The view's range with no access and nothing behind it; the shared pages are gone from it.
void make_uncopied(uintptr_t base, View &view, int err) {
    void *at = reinterpret_cast<void *>(base);
    if (::mmap(at, view.length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) ==
        MAP_FAILED)
        ::mprotect(at, view.length, PROT_NONE);  // takes no memory: at least no access
    view.uncopied_error = err != 0 ? err : ENOMEM;
    any_view_uncopied.store(true, std::memory_order_relaxed);
}

}  // namespace

void Registry::prepare_fork() {
    handshake_armed = false;
    expected_copy_ns = 0;
    uint64_t shared_bytes = 0;
    int64_t shared_views = 0;
    for (const auto &[base, view] : views) {
        if (!view.shared || view.uncopied_error != 0) continue;
        shared_bytes += view.length;
        ++shared_views;
    }
    if (shared_views == 0) return;
    if (handshake == nullptr) {
        void *page =
            ::mmap(nullptr, sizeof(Handshake), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return;  // the child finds no word and copies nothing
        handshake = new (page) Handshake{};
    }
    fork_number = (fork_number + 1) & (UINT32_MAX >> state_bits);
    handshake->word.store(word_of(fork_number, pending), std::memory_order_release);
    // Without a descriptor to spare the parent waits on the word alone.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, death_notice) != 0)
        death_notice[0] = death_notice[1] = -1;
    expected_copy_ns =
        static_cast<int64_t>(shared_bytes >> 20) * copy_ns_per_mib + shared_views * copy_ns_per_view;
    handshake_armed = true;
}

void Registry::wait_for_child_copies(bool fork_failed) {
    if (!handshake_armed) return;
    ErrnoGuard keep;
    close_end(death_notice[1]);
    const uint32_t mine = word_of(fork_number, pending);
    const int64_t deadline = monotonic_ns() + wait_floor_ns + wait_factor * expected_copy_ns;
    while (!fork_failed) {
        if (handshake->word.load(std::memory_order_acquire) != mine) break;
        const int64_t left = deadline - monotonic_ns();
        if (left <= 0 || !wait_for_word(handshake->word, mine, left)) break;
    }
    close_end(death_notice[0]);
    uint32_t expected = mine;
    handshake->word.compare_exchange_strong(expected, word_of(fork_number, too_late),
                                            std::memory_order_acq_rel);
}

void Registry::copy_inherited_views() {
    Handshake *shared = handshake_armed ? handshake : nullptr;
    close_end(death_notice[0]);
    const uint32_t mine = word_of(fork_number, pending);
    // A parent that finds no word does not wait: no copy would be a snapshot.
    bool in_time = shared != nullptr && shared->word.load(std::memory_order_acquire) == mine;
    // A descriptor that is no longer the object is forgotten, not closed: its number is the
    // user's now.
    auto check_descriptor = [](Section *s) {
        if (!s->foreign && s->fd >= 0 && !still_the_object(*s)) {
            s->fd = -1;
            s->fd_lost = true;
        }
    };
    for (auto &[base, view] : views) check_descriptor(view.section);
    for (auto &[handle, object] : handles) {
        if (object->kind == Kind::mapping) check_descriptor(object->section);
    }
    int copy_errors[2] = {0, 0};
    for (auto &[base, view] : views) {
        if (!view.shared || view.uncopied_error != 0 || !in_time) continue;
        if (view.section->fd_lost) {
            make_uncopied(base, view, EBADF);
            continue;
        }
        const int prot = view.writable ? PROT_READ | PROT_WRITE : PROT_READ;
        if ((copy_errors[0] = copy_to_private(base, view, prot)) == 0 ||
            (copy_errors[1] = copy_to_unnamed(base, view, prot)) == 0) {
            view.copied_at_fork = true;
            continue;
        }
        // The reason the user can act on: no descriptor when that was all the second way lacked.
        make_uncopied(base, view,
                      copy_errors[1] == EMFILE || copy_errors[1] == ENFILE ? copy_errors[1] : copy_errors[0]);
    }
    if (shared != nullptr) {
        uint32_t expected = mine;
        in_time = shared->word.compare_exchange_strong(expected, word_of(fork_number, copied),
                                                       std::memory_order_acq_rel) &&
                  in_time;
        futex_wake(shared->word);
        if (death_notice[1] >= 0) {
            const char done = 1;
            // No SIGPIPE where the parent has stopped listening.
            while (::send(death_notice[1], &done, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
            }
        }
    }
    close_end(death_notice[1]);
    // The page is the parent's; this process maps its own at its first fork.
    if (handshake != nullptr) ::munmap(handshake, sizeof(Handshake));
    handshake = nullptr;
    handshake_armed = false;
    for (auto &[base, view] : views) {
        // A copy made while the parent went on may be torn: it counts as none.
        if (!in_time && (view.copied_at_fork || (view.shared && view.uncopied_error == 0)))
            make_uncopied(base, view, shared != nullptr ? ETIMEDOUT : ENOMEM);
        view.copied_at_fork = false;
    }
    auto make_foreign = [](Section *s) {
        s->foreign = true;
        close_end(s->fd);
    };
    for (auto &[handle, object] : handles) {
        if (object->kind == Kind::mapping) make_foreign(object->section);
    }
    for (auto &[base, view] : views) make_foreign(view.section);
    sections.clear();
}

int Registry::uncopied_error_at(const void *address) const {
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (const auto &[base, view] : views) {
        if (view.uncopied_error != 0 && at >= base && at - base < view.length) return view.uncopied_error;
    }
    return 0;
}

}  // namespace detail

constinit std::atomic<bool> any_view_uncopied{false};

int uncopied_view_error(LPCVOID address) {
    if (!any_view_uncopied.load(std::memory_order_relaxed)) [[likely]]
        return 0;
    detail::Registry &r = detail::registry();
    std::lock_guard g(r.lock);
    return r.uncopied_error_at(address);
}

}  // namespace win
