// The cached listing of the shared-memory directory behind cheap negative probes.
//
// tmpfs stamps the directory's modification time at every create, unlink and rename in it, so
// while the stamp is the one seen when the listing was taken, the listing is still the directory.
// The stamp comes from the kernel's coarse clock, though: two changes within one tick can carry
// the same stamp, and a listing taken between them would miss the second. A listing is therefore
// only trusted once it was taken more than a couple of ticks after the stamp it was taken at;
// any later change then gets a stamp that differs. Until then every probe opens the name.
//
// Comparing the stamp costs a system call, which on some machines is what a stale scan's 65,000
// probes spend nearly all their time on. So inside a burst of lookups (each within
// kBurstGapNs of the one before) the stamp is compared only once every kBurstGapNs. A lookup that
// does not follow another one closely, such as a process opening an object it was just told
// about, always compares the stamp and so is exact; a rapid sequence of probes sees the
// directory as it was at most kBurstGapNs ago, which is what a scan over names of dead
// processes needs: such names cannot appear while it runs.
#include "platform/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

namespace win::detail {

namespace {

int64_t nanoseconds(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t now_ns() {
    struct timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

constexpr int64_t kBurstGapNs = 1'000'000;

int64_t monotonic_ns() {
    struct timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return nanoseconds(t);
}

int64_t trust_margin_ns() {
    struct timespec res{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) res.tv_nsec = 10'000'000;
    return 2 * nanoseconds(res) + 2'000'000;
}

}  // namespace

ShmListing::Answer ShmListing::lookup(std::string_view file_name) {
    if (!usable_) return Answer::maybe_present;
    if (dir_fd_ < 0) {
        // Not opened yet, or not openable now (no descriptor left): the next lookup tries again.
        const int dir = shm_dir();
        struct statfs fs{};
        if (dir < 0 || ::fstatfs(dir, &fs) != 0) return Answer::maybe_present;
        if (fs.f_type != TMPFS_MAGIC) {
            usable_ = false;
            return Answer::maybe_present;
        }
        dir_fd_ = dir;
    }
    const int64_t now = monotonic_ns();
    const bool in_burst = now - last_probe_ns_ < kBurstGapNs && now - checked_ns_ < kBurstGapNs;
    last_probe_ns_ = now;
    if (in_burst && valid_ && trusted_)
        return names_.find(file_name) == names_.end() ? Answer::absent : Answer::maybe_present;
    checked_ns_ = now;
    struct stat st{};
    if (::fstat(dir_fd_, &st) != 0) return Answer::maybe_present;
    bool same = valid_ && st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec;
    if (!same) {
        valid_ = false;
        mtime_ = st.st_mtim;
    }
    static const int64_t margin = trust_margin_ns();
    if (!valid_ || (!trusted_ && now_ns() - nanoseconds(mtime_) > margin)) {
        if (!refresh()) return Answer::maybe_present;
    }
    if (!trusted_) return Answer::maybe_present;
    return names_.find(file_name) == names_.end() ? Answer::absent : Answer::maybe_present;
}

// Lists the directory as it is now, for the stamp in mtime_ that the caller has just read.
bool ShmListing::refresh() {
    static const int64_t margin = trust_margin_ns();
    int64_t started = now_ns();
    // A fresh descriptor: the kept one may share its position with a forked process.
    int fd = ::openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR *dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    trusted_ = false;
    names_.clear();
    for (;;) {
        errno = 0;
        const struct dirent *e = ::readdir(dir);
        if (e == nullptr) break;
        names_.emplace(e->d_name);
    }
    bool complete = errno == 0;
    ::closedir(dir);
    valid_ = complete;
    if (!complete) return false;
    trusted_ = started - nanoseconds(mtime_) > margin;
    return true;
}

}  // namespace win::detail
