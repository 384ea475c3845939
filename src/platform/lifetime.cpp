// How named objects live and die: the hold every handle and view keeps, creation that nobody can
// watch half done, the removal of objects that nobody holds any more, and reading objects that
// another process may have planted.
//
// A named object exists while some live process holds it through this layer. Every descriptor
// the layer keeps for a handle or view carries a shared flock; the kernel drops it when the
// descriptor closes, whatever ended the process. So an object on which an exclusive non-blocking
// flock succeeds is held by nobody: it is garbage, and whoever finds it so removes its name and
// treats it as absent. An object is made without a name (O_TMPFILE), locked and sized, and only
// then linked under its name, which fails when the name is taken: nobody ever sees an unlocked
// new object, and "already exists" stays exact.
//
// Nothing found in the directory is trusted: names are opened without following links and
// without blocking (a FIFO would block a read-only open until someone writes), and only regular
// files owned by this user are used.
//
// No lock here is waited for without a bound: any process of this user may take an exclusive
// flock on any of the names and keep it, so each lock is tried without blocking, a few times over
// a few tens of milliseconds, and the object then counts as busy.
//
// The process that makes an object also keeps a write lock on one byte of it, on its own open
// file description: the kernel drops it when that process's descriptor goes, whatever ended the
// process, and another process can see it. That, not the process id in a name, tells whether the
// object's maker still has it: process ids say nothing across pid namespaces that share the
// directory.
//
// Only objects this layer made are ever removed: the directory is every program's, and an object
// that another program made and keeps mapped carries no flock of ours. The maker writes a mark on
// the object before it has a name (an extended attribute that holds the object's own inode
// number, so that neither another program's object nor a copy of ours reads as one), and the
// mark, not the name, is what a removal asks for. Anything unmarked is passed over and left as
// it is, and an open by name holds it like any other object.
//
// The directory may hold any number of names. The sweep and the listings read it a bounded
// number of entries per call, going on where the last call of the process stopped, and none of
// them runs on a thread that holds the Python interpreter's lock: such a call lists nothing and
// hands its sweep to a thread of the layer's own.
#include "platform/internal.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace win::detail {

namespace {

constexpr char shm_path[] = "/dev/shm";
// The file names of the kernel names this package makes: "Global\..." maps to "Global%5C...".
constexpr char own_names[] = "Global%5C";

// The byte the maker's write lock covers.
constexpr off_t maker_byte = 0;

// The maker's mark (see the top of the file).
constexpr char mark_attribute[] = "user.vorda.made";
struct MakerMark {
    char magic[8];
    uint64_t inode;
};
constexpr char mark_magic[8] = {'v', 'o', 'r', 'd', 'a', 's', 'h', 'm'};
// Where the file system keeps no user attributes (tmpfs before Linux 6.6), the mark is the mode:
// owner read and write with the sticky bit, which nothing else asks of a shared-memory object.
constexpr mode_t mark_mode = S_ISVTX | S_IRUSR | S_IWUSR;

// How long a lock that someone else holds is tried for, and the pause between tries.
constexpr int64_t lock_patience_ns = 20'000'000;
constexpr long lock_pause_ns = 1'000'000;

// Whether the name leads, without following a link, to the file st describes.
bool names_file(int dir, const char *file_name, dev_t dev, ino_t ino) {
    struct stat now{};
    return ::fstatat(dir, file_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == dev &&
           now.st_ino == ino;
}

// Takes the flock `how` without blocking, trying again for a bounded time (when patient) while
// someone else holds a conflicting one; false with errno (EWOULDBLOCK: still busy) otherwise.
bool lock(int fd, int how, bool patient) {
    const int64_t give_up = patient ? monotonic_ns() + lock_patience_ns : 0;
    for (;;) {
        if (::flock(fd, how | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || monotonic_ns() >= give_up) return false;
        const struct timespec pause{0, lock_pause_ns};
        ::nanosleep(&pause, nullptr);
    }
}

struct flock maker_lock(short type) {
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = maker_byte;
    l.l_len = 1;
    return l;
}

// Marks the new object behind fd as made here: 0, or the errno.
int mark_made(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errno;
    MakerMark mark{};
    std::memcpy(mark.magic, mark_magic, sizeof mark.magic);
    mark.inode = static_cast<uint64_t>(st.st_ino);
    if (::fsetxattr(fd, mark_attribute, &mark, sizeof mark, XATTR_CREATE) == 0) return 0;
    if (errno != ENOTSUP) return errno;
    return ::fchmod(fd, mark_mode) == 0 ? 0 : errno;
}

// Whether the object behind fd (inode ino) carries the mark of this layer. The attribute is read
// into a buffer of the mark's size: a longer one fails the read.
bool made_here(int fd, ino_t ino) {
    MakerMark mark{};
    const ssize_t n = ::fgetxattr(fd, mark_attribute, &mark, sizeof mark);
    if (n == static_cast<ssize_t>(sizeof mark))
        return std::memcmp(mark.magic, mark_magic, sizeof mark.magic) == 0 &&
               mark.inode == static_cast<uint64_t>(ino);
    struct stat st{};
    return n < 0 && errno == ENOTSUP && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) == mark_mode;
}

// Whether the object behind fd, on which the caller holds the exclusive flock (nobody else holds
// it), is one of this layer's whose maker is gone: marked, and without the maker's lock. The
// maker's own descriptor does not see its own lock, so a maker may remove what it made.
bool abandoned(int fd, ino_t ino) {
    if (!made_here(fd, ino)) return false;
    struct flock probe = maker_lock(F_RDLCK);
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
}

// Removes the name when it still leads to the object behind fd, nobody else holds that object, and
// it is this layer's and abandoned (fd's hold is given up either way: a failed conversion drops it).
//
// The look at the name and the unlink by name are two steps, and nothing between them can change
// what the name leads to: a name is only ever made by linkat, which never replaces one, and only
// removed here or in open_held, each time by the holder of the exclusive lock on the object the
// name leads to, as checked under that lock. While this call holds the lock on the object, no
// other process of this layer can remove its name, so none can publish another object under it.
// Only a process outside the layer that unlinks names without the lock (shm_unlink, rm) can.
void remove_if_abandoned(int dir, int fd, const char *file_name, dev_t dev, ino_t ino) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && abandoned(fd, ino) && names_file(dir, file_name, dev, ino))
        ::unlinkat(dir, file_name, 0);
}

// Opens file_name for what open_flags ask, refusing anything but a regular file of this user.
int open_trusted(int dir, const char *file_name, int open_flags, struct stat &st, int &err) {
    int fd = ::openat(dir, file_name, open_flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        err = EACCES;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Interpreter-state probe of the process, when it runs Python: PyThreadState_GetUnchecked gives
// the calling thread's attached thread state, which a thread has exactly while it may run Python
// code (holds the interpreter's lock where there is one). Looked up once; a process without it has
// no interpreter to stall. The lookup is kept in an atomic, not a function-local static: a static's
// once-guard, taken by another thread at a fork, would stay taken in the child for ever (two
// threads that look it up at once both find the same address).
bool interpreter_lock_held() {
    using Probe = void *(*)();
    static constinit std::atomic<uintptr_t> found{0};  // 0 not looked up yet, 1 there is none
    uintptr_t at = found.load(std::memory_order_acquire);
    if (at == 0) {
        at = reinterpret_cast<uintptr_t>(::dlsym(RTLD_DEFAULT, "PyThreadState_GetUnchecked"));
        if (at == 0) at = 1;
        found.store(at, std::memory_order_release);
    }
    return at != 1 && reinterpret_cast<Probe>(at)() != nullptr;
}

// The entries of the directory read per call, whatever it holds: each costs at most a few calls of
// the kernel (a look at the name, an open, a read of the mark), so a call stays within a few
// milliseconds.
constexpr unsigned walk_batch = 4096;

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Calls found(file_name) for the regular files among the next walk_batch entries of the directory
// from position at, whose name starts with file_prefix, and leaves at past the last entry read.
// True when the listing ended: at is then 0, where the next walk starts again. A directory that
// cannot be read now counts as ended.
template <class Found>
bool walk_shm_names(off_t &at, const char *file_prefix, Found found) {
    const int dir = shm_dir();
    // A descriptor of its own: the directory position is shared with forked processes.
    const int fd = dir < 0 ? -1 : ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::lseek(fd, at, SEEK_SET) < 0) {
        if (fd >= 0) ::close(fd);
        at = 0;
        return true;
    }
    const size_t prefix_len = std::strlen(file_prefix);
    alignas(linux_dirent64) char buffer[8192];
    unsigned examined = 0;
    bool ended = false;
    while (examined < walk_batch && !ended) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        ended = n <= 0;
        for (long pos = 0; pos < n && examined < walk_batch; ++examined) {
            const auto *e = reinterpret_cast<const linux_dirent64 *>(buffer + pos);
            pos += e->d_reclen;
            at = e->d_off;
            ++shm_entries_examined;
            if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) &&
                std::strncmp(e->d_name, file_prefix, prefix_len) == 0)
                found(e->d_name);
        }
    }
    ::close(fd);
    if (ended) at = 0;
    return ended;
}

// A walk that one thread of the process takes on at a time and that goes on at the next call. Its
// flags say nothing of which process set them: a forked child forgets them (forget_in_child, from
// the list of fork states), so it never compares its pid with one its parent recorded, which in
// another pid namespace may be its own.
struct Walk {
    std::atomic<bool> busy{false};     // a thread of this process walks now
    std::atomic<bool> started{false};  // `at` is the place of a walk under way
    off_t at = 0;                      // read and written by the walking thread only

    // Runs step(at) for this process's walk, unless another of its threads walks now (that call
    // then does nothing and returns false).
    template <class Step>
    bool take(Step step) {
        if (busy.exchange(true, std::memory_order_acq_rel)) return false;
        if (!started.load(std::memory_order_relaxed)) {
            at = 0;
            started.store(true, std::memory_order_relaxed);
        }
        step(at);
        busy.store(false, std::memory_order_release);
        return true;
    }
    // Only the forking thread lives in a child, and it walks no more: the child starts at the top.
    void forget_in_child() {
        busy.store(false, std::memory_order_relaxed);
        started.store(false, std::memory_order_relaxed);
        at = 0;
    }
};

}  // namespace

thread_local uint64_t shm_entries_examined = 0;

namespace {

// Removes the name when it leads to an abandoned object of this layer (see remove_if_abandoned);
// what is not a regular file of this user is not even opened.
void remove_if_abandoned(int dir, const char *file_name) {
    struct stat st{};
    if (::fstatat(dir, file_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
        return;
    int err = 0;
    const int fd = open_trusted(dir, file_name, O_RDONLY, st, err);
    if (fd < 0) return;
    remove_if_abandoned(dir, fd, file_name, st.st_dev, st.st_ino);
    ::close(fd);
}

}  // namespace

// tmpfs accepts any size at ftruncate and faults (SIGBUS) only when a page is touched that it
// then has no room for, so the pages are taken when the object is made. A size that cannot be
// had now is refused before any page is: taking pages until the file system is full, only to
// give them back, would fail whoever else needs one meanwhile.
int reserve(int fd, uint64_t size) {
    struct statvfs vs{};
    // A file system without a size limit (memfd's) reports no blocks at all.
    if (::fstatvfs(fd, &vs) == 0 && vs.f_blocks != 0 && vs.f_frsize != 0 && size / vs.f_frsize > vs.f_bavail)
        return ENOSPC;
    if (size > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
    int err;
    while ((err = ::posix_fallocate(fd, 0, static_cast<off_t>(size))) == EINTR) {
    }
    return err;
}

// Opened at the first call that finds it open-able, and kept; a failure (no descriptor left, say)
// is the caller's to report and is not kept: the next call tries again.
int shm_dir() {
    static std::atomic<int> kept{-1};
    int fd = kept.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    fd = ::open(shm_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int none = -1;
    if (!kept.compare_exchange_strong(none, fd, std::memory_order_acq_rel)) {
        ::close(fd);  // another thread was first
        return none;
    }
    return fd;
}

int open_held(const char *file_name, bool &writable, struct stat &st, int &err, bool patient,
              bool *unheld_out) {
    const int dir = shm_dir();
    if (dir < 0) {
        err = errno;
        return -1;
    }
    // A holder that lets go, or a remover, may change the name under us; a few rounds settle it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        writable = true;
        int fd = open_trusted(dir, file_name, O_RDWR, st, err);
        if (fd < 0 && err == EACCES) {
            writable = false;
            fd = open_trusted(dir, file_name, O_RDONLY, st, err);
        }
        if (fd < 0) return -1;
        const bool unheld = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!unheld && errno != EWOULDBLOCK) {
            err = errno;
            ::close(fd);
            return -1;
        }
        if (unheld && abandoned(fd, st.st_ino)) {
            // What its last holder left behind.
            if (names_file(dir, file_name, st.st_dev, st.st_ino)) ::unlinkat(dir, file_name, 0);
            ::close(fd);
            err = ENOENT;
            return -1;
        }
        // Held elsewhere, or unheld but another program's (or its maker's still): held from here on.
        if (unheld_out != nullptr) *unheld_out = unheld;
        if (!lock(fd, LOCK_SH, patient)) {
            err = errno;  // EWOULDBLOCK: somebody keeps it locked exclusively
            ::close(fd);
            return -1;
        }
        if (names_file(dir, file_name, st.st_dev, st.st_ino) && ::fstat(fd, &st) == 0) return fd;
        ::close(fd);  // removed, perhaps remade, while we waited for the hold
    }
    err = ENOENT;
    return -1;
}

int make_held(uint64_t size, int &err) {
    const int dir = shm_dir();
    int fd = dir < 0 ? -1 : ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    // Nobody else can reach the object yet, so neither lock can be busy.
    const struct flock mine = maker_lock(F_WRLCK);
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 || ::fcntl(fd, F_OFD_SETLK, &mine) != 0 ||
        (errno = mark_made(fd)) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    if ((err = reserve(fd, size)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int publish(int fd, const char *file_name) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, path, shm_dir(), file_name, AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

void drop_hold(int fd, const char *file_name, dev_t dev, ino_t ino) {
    if (fd < 0) return;
    if (file_name != nullptr && *file_name != '\0') remove_if_abandoned(shm_dir(), fd, file_name, dev, ino);
    ::close(fd);
}

void release_at_exit(int fd, const char *file_name, dev_t dev, ino_t ino) {
    remove_if_abandoned(shm_dir(), fd, file_name, dev, ino);
    // The descriptor stays open for the views that remain; an exclusive lock kept on it till the
    // process is gone would stall whoever opened the name just before it went.
    ::flock(fd, LOCK_UN);
}

namespace {

// The sweep's state, for the process that holds it: its walk, whether it ended a pass and when,
// and its sweeper thread (below). A forked child inherits its parent's and is made to start
// afresh (fork_state below): it sweeps at its first use, and starts a sweeper of its own at its
// next hand-off.
Walk sweep_walk;
std::atomic<bool> swept{false};  // this process ended a pass, at swept_at
std::atomic<int64_t> swept_at{0};

// One step of the sweep: a pass starts when it is due and no pass of this process goes on, and each
// step reads at most walk_batch entries. True while the pass goes on after this step.
bool sweep_step(bool making) {
    constexpr int64_t resweep_after_ns = 1'000'000'000;
    const bool in_pass = sweep_walk.started.load(std::memory_order_relaxed);
    if (!in_pass && swept.load(std::memory_order_acquire) &&
        (!making || monotonic_ns() - swept_at.load(std::memory_order_relaxed) < resweep_after_ns))
        return false;
    ErrnoGuard keep;
    bool goes_on = false;
    sweep_walk.take([&](off_t &at) {
        const int dir = shm_dir();
        goes_on = !walk_shm_names(at, own_names,
                                  [dir](const char *file_name) { remove_if_abandoned(dir, file_name); });
        if (goes_on) return;
        sweep_walk.started.store(false, std::memory_order_relaxed);  // the next pass starts at the top
        swept_at.store(monotonic_ns(), std::memory_order_relaxed);
        swept.store(true, std::memory_order_release);
    });
    return goes_on;
}

// The sweeps that threads holding the interpreter's lock call for are taken by a thread of the
// layer's own, which has nothing of the interpreter. It is started by such a call when none runs
// and ends once no sweep is asked of it, so that a process is left with no thread of the
// package's between sweeps (Python warns of forks in a process with threads, and a fork then
// gives the child one thread fewer than it expects). It waits on nothing.
std::atomic<uint32_t> sweep_asked{0};   // 0 nothing, 1 a sweep, 2 a sweep of a call that makes
std::atomic<bool> sweeper_runs{false};  // a sweeper thread runs, or is being started

void *sweeper(void *) {
    for (;;) {
        const uint32_t asked = sweep_asked.exchange(0);
        if (asked == 0) {
            sweeper_runs.store(false);
            // A sweep asked between the exchange and the store found a sweeper running and
            // started none: it is this thread's, unless a new sweeper took it meanwhile.
            if (sweep_asked.load() == 0 || sweeper_runs.exchange(true)) return nullptr;
            continue;
        }
        while (sweep_step(asked == 2)) {
        }
    }
}

void hand_off(bool making) {
    uint32_t none = 0;
    if (!sweep_asked.compare_exchange_strong(none, making ? 2 : 1) && making) sweep_asked.store(2);
    if (sweeper_runs.exchange(true)) return;
    // The thread takes no signal: they are the interpreter's to handle, on its own threads.
    sigset_t all, before;
    ::sigfillset(&all);
    pthread_attr_t attr;
    pthread_t thread;
    bool started = false;
    if (::pthread_attr_init(&attr) == 0) {
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        ::pthread_attr_setstacksize(&attr, 256 * 1024);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        started = ::pthread_create(&thread, &attr, sweeper, nullptr) == 0;
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::pthread_attr_destroy(&attr);
    }
    if (!started) sweeper_runs.store(false);  // no thread now: a later call tries again
}

}  // namespace

void sweep(bool making) {
    if (interpreter_lock_held()) {
        ErrnoGuard keep;
        hand_off(making);
        return;
    }
    sweep_step(making);
}

namespace {

// The walk of list_shm_objects, which goes on at the next call as the sweep's does.
Walk list_walk;

// In the child the walks are nobody's (the threads that walked are gone), no pass has ended and no
// sweeper runs; a sweep asked of the parent's sweeper is the parent's.
void forget_sweeps_in_child() {
    sweep_walk.forget_in_child();
    list_walk.forget_in_child();
    swept.store(false, std::memory_order_relaxed);
    swept_at.store(0, std::memory_order_relaxed);
    sweep_asked.store(0, std::memory_order_relaxed);
    sweeper_runs.store(false, std::memory_order_relaxed);
}

// Holds both walks as a walking thread does, waiting its turn (for the tests: another thread
// walks at the fork).
void hold_walks() {
    for (Walk *w : {&sweep_walk, &list_walk})
        while (w->busy.exchange(true, std::memory_order_acq_rel)) {
            const struct timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
}
void release_walks() {
    for (Walk *w : {&sweep_walk, &list_walk}) w->busy.store(false, std::memory_order_release);
}

constexpr ForkState sweep_state{
    .name = "platform.sweep", .reset = forget_sweeps_in_child, .hold = hold_walks, .release = release_walks};
[[maybe_unused]] const bool sweep_entered = (enter_fork_state(&sweep_state), true);

}  // namespace

}  // namespace win::detail

namespace win {

using namespace detail;

void list_shm_objects(LPCWSTR kernel_prefix, void (*found)(const char *rest, void *context), void *context) {
    Walk &walk = list_walk;
    char file_prefix[NAME_MAX + 2];
    // No file name is longer than NAME_MAX, so none starts with a longer prefix.
    if (found == nullptr || !posix_shm_name(kernel_prefix, file_prefix, sizeof file_prefix) ||
        interpreter_lock_held())
        return;
    ErrnoGuard keep;
    sweep(false);
    const size_t prefix_len = std::strlen(file_prefix + 1);
    walk.take([&](off_t &at) {
        walk_shm_names(at, file_prefix + 1,
                       [&](const char *file_name) { found(file_name + prefix_len, context); });
    });
}

void sweep_shm_leftovers(BOOL making) { sweep(making != FALSE); }

namespace {

// Opens the named object as a look that maps nothing (held, as every open holds it, while look
// runs), hands look the descriptor and what fstat said, and drops the hold again. -1 with the
// last error set when the name is invalid or the object cannot be opened.
template <class Look>
long long look_at_object(LPCWSTR kernel_name, Look look) {
    return guarded<long long>(-1, [&]() -> long long {
        std::string posix;
        if (kernel_name == nullptr || kernel_name[0] == 0) {
            fail(EINVAL);
            return -1;
        }
        if (!object_name(kernel_name, posix)) return -1;
        const char *file_name = posix.c_str() + 1;
        bool writable = false;
        struct stat st{};
        int err = 0;
        bool unheld = false;
        int fd = open_held(file_name, writable, st, err, false, &unheld);
        if (fd >= 0 && unheld) {
            // Nobody else holds it: a look is for what some live process keeps (another program's
            // object, or one an older build of the package left, is passed over as if absent).
            ::close(fd);
            fd = -1;
            err = ENOENT;
        }
        if (fd < 0) {
            fail(err);
            return -1;
        }
        long long result = look(fd, st);
        drop_hold(fd, file_name, st.st_dev, st.st_ino);
        return result;
    });
}

}  // namespace

int shm_maker_holds(LPCWSTR kernel_name) {
    return static_cast<int>(look_at_object(kernel_name, [](int fd, const struct stat &) -> long long {
        struct flock probe = maker_lock(F_RDLCK);
        if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
            fail(errno);
            return -1;
        }
        return probe.l_type != F_UNLCK ? 1 : 0;
    }));
}

long long read_shm_object(LPCWSTR kernel_name, void *out, size_t length) {
    if (out == nullptr) {
        fail(EINVAL);
        return -1;
    }
    return look_at_object(kernel_name, [&](int fd, const struct stat &st) -> long long {
        if (static_cast<uint64_t>(st.st_size) < length) {
            fail(EINVAL);
            return -1;
        }
        // A read, not a view: a file that its owner shrinks meanwhile gives a short count where a
        // view would fault.
        auto *p = static_cast<unsigned char *>(out);
        long long got = 0;
        while (static_cast<size_t>(got) < length) {
            ssize_t n = ::pread(fd, p + got, length - static_cast<size_t>(got), got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        return got;
    });
}

}  // namespace win
