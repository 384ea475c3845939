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
#include "platform/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace win::detail {

namespace {

constexpr char shm_path[] = "/dev/shm";
// The file names of the kernel names this package makes: "Global\..." maps to "Global%5C...".
constexpr char own_names[] = "Global%5C";

int open_shm_dir() { return ::open(shm_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Whether the name leads, without following a link, to the file st describes.
bool names_file(int dir, const char *file_name, dev_t dev, ino_t ino) {
    struct stat now{};
    return ::fstatat(dir, file_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == dev &&
           now.st_ino == ino;
}

bool lock(int fd, int how) {
    while (::flock(fd, how) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Removes the name when it still leads to the object behind fd and nobody else holds that object
// (fd's hold is given up either way: a failed conversion drops it).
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

// tmpfs accepts any size at ftruncate and faults (SIGBUS) only when the memory is touched, so
// sizes that it cannot hold now are refused up front.
bool room_for(uint64_t size) {
    struct statvfs vs{};
    if (::statvfs(shm_path, &vs) != 0) return true;
    return size / vs.f_frsize <= vs.f_bavail;
}

int shm_dir() {
    static const int fd = open_shm_dir();
    return fd;
}

int open_held(const char *file_name, bool &writable, struct stat &st, int &err) {
    const int dir = shm_dir();
    if (dir < 0) {
        err = ENOENT;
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
        if (errno != EWOULDBLOCK || !lock(fd, LOCK_SH)) {
            err = errno == EWOULDBLOCK ? EAGAIN : errno;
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
        err = dir < 0 ? ENOENT : errno;
        return -1;
    }
    if (!lock(fd, LOCK_SH)) {
        err = errno;
        ::close(fd);
        return -1;
    }
    if (!room_for(size) || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        err = ENOMEM;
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

void sweep_once() {
    static std::once_flag done;
    std::call_once(done, [] {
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
    });
}

}  // namespace win::detail

namespace win {

using namespace detail;

void list_shm_objects(const char *file_prefix, void (*found)(const char *file_name, void *context),
                      void *context) {
    if (file_prefix == nullptr || found == nullptr) return;
    ErrnoGuard keep;
    sweep_once();
    for_each_shm_name(file_prefix, found, context);
}

long long read_shm_object(LPCWSTR kernel_name, void *out, size_t length) {
    return guarded<long long>(-1, [&]() -> long long {
        std::string posix;
        if (out == nullptr || kernel_name == nullptr || kernel_name[0] == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        if (!object_name(kernel_name, posix)) return -1;
        sweep_once();
        const char *file_name = posix.c_str() + 1;
        bool writable = false;
        struct stat st{};
        int err = 0;
        int fd = open_held(file_name, writable, st, err);
        if (fd < 0) {
            fail_with_errno(err);
            return -1;
        }
        long long got = 0;
        if (static_cast<uint64_t>(st.st_size) < length) {
            fail_with_errno(EINVAL);
            got = -1;
        } else {
            // A read, not a view: a file that its owner shrinks meanwhile gives a short count
            // where a view would fault.
            auto *p = static_cast<unsigned char *>(out);
            while (static_cast<size_t>(got) < length) {
                ssize_t n = ::pread(fd, p + got, length - static_cast<size_t>(got), got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += n;
            }
        }
        drop_hold(fd, file_name, st.st_dev, st.st_ino);
        return got;
    });
}

}  // namespace win
