// Shared machinery of the kernel-object layer: the process-local handle registry, the errno
// guard, the failure record and the exception barrier that every call goes through, and what the
// layer's files offer each other (object lifetime, the name map, the fork steps).
#pragma once

#include "platform/windows.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

namespace win::detail {

// A call leaves errno as it found it, as a Windows call does, whatever the POSIX calls underneath
// did to it: a caller's errno survives every call of the layer.
class ErrnoGuard {
  public:
    ErrnoGuard() : saved_(errno) {}
    ~ErrnoGuard() { errno = saved_; }
    ErrnoGuard(const ErrnoGuard &) = delete;
    ErrnoGuard &operator=(const ErrnoGuard &) = delete;

  private:
    int saved_;
};

inline int64_t monotonic_ns() {
    struct timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The closest Windows error code of an errno.
DWORD error_from_errno(int err);
// Records why a call fails: the errno that last_errno reports, and the Windows error that
// GetLastError reports with it (by default the closest one, error_from_errno).
void fail(int err);
void fail(int err, DWORD code);

// Runs one call: errno kept, and no exception (only allocation can throw here) crosses into C
// callers; an allocation failure becomes ENOMEM (ERROR_NOT_ENOUGH_MEMORY) and the failure result.
template <typename R, typename F>
R guarded(R failure, F &&body) noexcept {
    ErrnoGuard keep;
    try {
        return body();
    } catch (...) {
        fail(ENOMEM);
        return failure;
    }
}

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// One shared-memory object as this process knows it, shared by all its handles and views.
struct Section {
    std::string name;  // POSIX name with its leading "/", empty for an anonymous object
    int fd = -1;       // holds the object (see lifetime.cpp) while any handle or view refers to it
    bool fd_writable = false;
    // Inherited through fork: the views are the child's private copies and the parent's hold is
    // not the child's to give up or to turn into a removal.
    bool foreign = false;
    // A forked child found fd no longer to be the object (closed, perhaps reused): it was
    // forgotten, and nothing is read through it.
    bool fd_lost = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;
    unsigned handles = 0;
    unsigned views = 0;
};

enum class Kind { mapping, mutex, process };

// What a handle value stands for. Handle values are the addresses of these records, and are only
// dereferenced after the registry has confirmed them.
struct Object {
    Kind kind;
    // mapping
    Section *section = nullptr;
    bool writable = false;
    // mutex
    std::string mutex_name;
    // process
    DWORD pid = 0;
    unsigned long long start_time = 0;

    explicit Object(Kind k) : kind(k) {}
};

struct View {
    Section *section;
    size_t length;
    uint64_t offset;
    bool writable;
    bool shared = true;  // a shared mapping (a fork copies it); false once a private copy
    // Inherited, and not copied: the errno that says why (ETIMEDOUT: the parent stopped waiting).
    // The range then has no access (see fork.cpp).
    int uncopied_error = 0;
    bool copied_at_fork = false;  // copied by the fork handler that runs now
};

struct Registry {
    std::mutex lock;
    std::unordered_map<void *, std::unique_ptr<Object>> handles;
    std::unordered_map<uintptr_t, View> views;
    NameMap<Section *> sections;  // named objects this process has open or mapped
    NameMap<unsigned> mutexes;    // named mutexes this process holds, with their handle counts

    // A new handle for an object; the caller holds the lock.
    HANDLE add(std::unique_ptr<Object> object);
    // The live object behind a handle, or nullptr; the caller holds the lock.
    Object *find(HANDLE handle);
    // The same, for a handle that must be of the given kind; ERROR_INVALID_HANDLE when it is not.
    Object *find(HANDLE handle, Kind kind);
    // Drops the object when its last handle and view are gone; the caller holds the lock.
    void release_if_unused(Section *section);
    // Gives up every hold at exit, as the kernel closes an exiting process's handles: the objects
    // nobody else holds go. Views stay mapped for whatever still runs.
    void release_at_exit();
    // Fork (see fork.cpp), the registry lock held: before it; in the parent after it, where the
    // child's copies are waited for (with a bound, and not at all when the fork made no child); in
    // the child, where the inherited views are
    // copied into memory of its own and the inherited objects stop being its to release.
    void prepare_fork();
    void wait_for_child_copies(bool fork_failed);
    void copy_inherited_views();
    // Why the view holding the address was not copied at a fork, or 0 when it lies in no such
    // view; the caller holds the lock.
    int uncopied_error_at(const void *address) const;
};

Registry &registry();

// Closes the resources behind a handle kind; the caller holds the lock and erases the handle.
void close_mapping_handle(Registry &r, Object &object);
void close_mutex_handle(Registry &r, Object &object);

// Object lifetime (lifetime.cpp). File names are POSIX names without their leading "/".
// Takes the pages of a new object of that size (fd: its descriptor): 0, or the errno (ENOSPC when
// the shared-memory file system has no room for them).
int reserve(int fd, uint64_t size);
// The shared-memory directory, kept once opened; -1 with errno when it cannot be opened now.
int shm_dir();
// Opens an existing object and takes its hold: the descriptor, or -1 with err (ENOENT when the
// name is absent or named garbage, which is then removed; EACCES for what this user must not use;
// EWOULDBLOCK when somebody keeps it locked exclusively). A patient call gives such a lock a few
// tens of milliseconds to go (a remover holds it for a moment): never under the registry lock.
// Calls that go through many names (the scans) are not patient, so that names somebody keeps
// locked cannot add up to a long wait.
// An object that another program made, or whose maker still has it, is opened and held even when
// nobody else holds it; unheld_out, when given, then says so.
int open_held(const char *file_name, bool &writable, struct stat &st, int &err, bool patient = true,
              bool *unheld_out = nullptr);
// A new, held object without a name, its pages reserved and its maker's lock taken (see
// lifetime.cpp): the descriptor, or -1 with err.
int make_held(uint64_t size, int &err);
// Names the object made by make_held: 0, or the errno (EEXIST when the name is taken).
int publish(int fd, const char *file_name);
// Gives up the hold of fd and closes it; the name goes too when nobody else holds the object.
void drop_hold(int fd, const char *file_name, dev_t dev, ino_t ino);
// drop_hold without closing, for the exit-time release.
void release_at_exit(int fd, const char *file_name, dev_t dev, ino_t ino);
// Removes the garbage among this package's names: the objects this layer made that nobody holds
// and whose maker is gone. A pass starts at the first use of the layer in each process (a forked
// child included), and again when the process makes an object (making) and its last pass ended a
// second ago or more; each call reads at most a bounded number of entries of the directory and the
// next call goes on from there. A thread that holds the Python interpreter's lock sweeps nothing
// itself: it hands the sweep to a thread of the layer's own (lifetime.cpp).
void sweep(bool making);
// The directory entries that the sweeps and listings of this thread have read so far, for the
// tests that count their work.
extern thread_local uint64_t shm_entries_examined;

// Critical sections after fork (sync.cpp): the locks that other threads held at fork time are
// made free again in the child, those of the forking thread stay held by it.
void note_forking_thread(const Registry &r);  // before fork, the registry lock held
void parent_after_fork_sections();            // in the parent after fork
void reset_critical_sections_after_fork();    // in the child

// The POSIX object name that a kernel name maps to (see the name map in platform/windows.h),
// written into out (with its leading "/") and terminated. Returns false when it does not fit.
bool posix_shm_name(LPCWSTR kernel_name, char *out, size_t out_size);
// The POSIX name of a kernel name for the object calls: false with the last error set when the
// name cannot be used.
bool object_name(LPCWSTR kernel_name, std::string &out);

}  // namespace win::detail
