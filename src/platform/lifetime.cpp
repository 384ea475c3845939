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
#include "platform/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace win::detail {

namespace {

constexpr char shm_path[] = "/dev/shm";
// The file names of the kernel names this package makes: "Global\..." maps to "Global%5C...".
constexpr char own_names[] = "Global%5C";

// The byte the maker's write lock covers.
constexpr off_t maker_byte = 0;

int64_t monotonic_ns() {
    struct timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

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

// Removes the name when it still leads to the object behind fd and nobody else holds that object
// (fd's hold is given up either way: a failed conversion drops it).
//
// The look at the name and the unlink by name are two steps, and nothing between them can change
// what the name leads to: a name is only ever made by linkat, which never replaces one, and only
// removed here or in open_held, each time by the holder of the exclusive lock on the object the
// name leads to, as checked under that lock. While this call holds the lock on the object, no
// other process of this layer can remove its name, so none can publish another object under it.
// Only a process outside the layer that unlinks names without the lock (shm_unlink, rm) can.
void remove_if_unheld(int dir, int fd, const char *file_name, dev_t dev, ino_t ino) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file(dir, file_name, dev, ino))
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

int open_held(const char *file_name, bool &writable, struct stat &st, int &err, bool patient) {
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
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Held by nobody: what its last holder left behind.
            if (names_file(dir, file_name, st.st_dev, st.st_ino)) ::unlinkat(dir, file_name, 0);
            ::close(fd);
            err = ENOENT;
            return -1;
        }
        if (errno != EWOULDBLOCK || !lock(fd, LOCK_SH, patient)) {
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
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 || ::fcntl(fd, F_OFD_SETLK, &mine) != 0) {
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
    if (file_name != nullptr && *file_name != '\0') remove_if_unheld(shm_dir(), fd, file_name, dev, ino);
    ::close(fd);
}

void release_at_exit(int fd, const char *file_name, dev_t dev, ino_t ino) {
    remove_if_unheld(shm_dir(), fd, file_name, dev, ino);
    // The descriptor stays open for the views that remain; an exclusive lock kept on it till the
    // process is gone would stall whoever opened the name just before it went.
    ::flock(fd, LOCK_UN);
}

void for_each_shm_name(const char *file_prefix, void (*found)(const char *, void *), void *context) {
    const int dir = shm_dir();
    // A descriptor of its own: the directory position is shared with forked processes.
    int fd = dir < 0 ? -1 : ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (listing == nullptr) {
        if (fd >= 0) ::close(fd);
        return;
    }
    const size_t prefix_len = std::strlen(file_prefix);
    while (const struct dirent *e = ::readdir(listing)) {
        if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) &&
            std::strncmp(e->d_name, file_prefix, prefix_len) == 0)
            found(e->d_name, context);
    }
    ::closedir(listing);
}

void sweep(bool making) {
    // The process that swept last (a forked child inherits its parent's record and so sweeps at
    // its first use), when, and the process whose thread sweeps now, if any.
    static std::atomic<DWORD> swept_by{0};
    static std::atomic<int64_t> swept_at{0};
    static std::atomic<DWORD> sweeping{0};
    constexpr int64_t resweep_after_ns = 1'000'000'000;
    const DWORD self = GetCurrentProcessId();
    if (swept_by.load(std::memory_order_acquire) == self &&
        (!making || monotonic_ns() - swept_at.load(std::memory_order_relaxed) < resweep_after_ns))
        return;
    // One thread sweeps; the others go on (a sweep that a parent's thread was in at fork time
    // is not this process's).
    DWORD busy = sweeping.load(std::memory_order_acquire);
    if (busy == self || !sweeping.compare_exchange_strong(busy, self, std::memory_order_acq_rel)) return;
    {
        ErrnoGuard keep;
        for_each_shm_name(
            own_names,
            [](const char *file_name, void *) {
                struct stat st{};
                int err = 0;
                int fd = open_trusted(shm_dir(), file_name, O_RDONLY, st, err);
                if (fd < 0) return;
                remove_if_unheld(shm_dir(), fd, file_name, st.st_dev, st.st_ino);
                ::close(fd);
            },
            nullptr);
    }
    swept_at.store(monotonic_ns(), std::memory_order_relaxed);
    swept_by.store(self, std::memory_order_release);
    sweeping.store(0, std::memory_order_release);
}

}  // namespace win::detail

namespace win {

using namespace detail;

void list_shm_objects(const char *file_prefix, void (*found)(const char *file_name, void *context),
                      void *context) {
    if (file_prefix == nullptr || found == nullptr) return;
    ErrnoGuard keep;
    sweep(false);
    for_each_shm_name(file_prefix, found, context);
}

namespace {

// Opens the named object as a look that maps nothing (held, as every open holds it, while look
// runs), hands look the descriptor and what fstat said, and drops the hold again. -1 with the
// last error set when the name is invalid or the object cannot be opened.
template <class Look>
long long look_at_object(LPCWSTR kernel_name, Look look) {
    return guarded<long long>(-1, [&]() -> long long {
        std::string posix;
        if (kernel_name == nullptr || kernel_name[0] == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        if (!object_name(kernel_name, posix)) return -1;
        sweep(false);
        const char *file_name = posix.c_str() + 1;
        bool writable = false;
        struct stat st{};
        int err = 0;
        int fd = open_held(file_name, writable, st, err, false);
        if (fd < 0) {
            fail_with_errno(err);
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
            fail_with_errno(errno);
            return -1;
        }
        return probe.l_type != F_UNLCK ? 1 : 0;
    }));
}

long long read_shm_object(LPCWSTR kernel_name, void *out, size_t length) {
    if (out == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    return look_at_object(kernel_name, [&](int fd, const struct stat &st) -> long long {
        if (static_cast<uint64_t>(st.st_size) < length) {
            fail_with_errno(EINVAL);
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
