// The handle registry, CloseHandle, and the per-thread last error with the errno of each failure.
#include "platform/internal.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace win {
namespace detail {

namespace {

thread_local DWORD last_error = ERROR_SUCCESS;
thread_local int last_error_errno = 0;  // what last_error stands for, 0 after SetLastError

// The process id, kept so that the allocators may compare it on every allocation; a forked child
// learns its own in the fork handler.
std::atomic<DWORD> own_pid{0};

// The caller's errno while a fork is under way (the registry lock held). Across the fork itself
// errno is 0: the parent's handler runs also after a fork that made no child, and only errno then
// says so (set to why), where the handler would otherwise wait for a child that does not exist.
int errno_before_fork = 0;

// Whether the errno the parent's handler finds is one of fork's own: the fork failed.
bool fork_failed(int err) { return err == EAGAIN || err == ENOMEM || err == ENOSYS; }

// The package's fork states (see enter_fork_state): a fixed table, since the handlers that walk
// it may run with no memory to spare. Entries are only ever added, before the count that shows
// them.
constexpr size_t most_fork_states = 64;
const ForkState *fork_state_table[most_fork_states];
std::atomic<size_t> fork_state_count{0};
std::mutex entering_fork_states;

template <class Each>
void for_each_fork_state(Each each) {
    const size_t n = fork_state_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) each(*fork_state_table[i]);
}

// The layer's own: the registry lock and the sections' lock are taken around every fork (by the
// handlers below, which also settle their once-guards by their first use), and the critical
// sections' owners are made right in the child (sync.cpp).
void hold_registry() { registry().lock.lock(); }
void release_registry() { registry().lock.unlock(); }
constexpr ForkState registry_state{
    .name = "platform.registry", .hold = hold_registry, .release = release_registry};

// A fork while another thread holds the lock would leave the child's copy locked forever, so the
// fork waits for it; the child then copies the views it inherited, which the parent waits for (a
// bounded time) before it lets go of the locks.
void before_fork() {
    entering_fork_states.lock();  // the table stays as it is until the fork is over
    for_each_fork_state([](const ForkState &s) {
        if (s.take) s.take();
    });
    Registry &r = registry();
    r.lock.lock();
    r.prepare_fork();
    note_forking_thread(r);
    errno_before_fork = errno;
    errno = 0;
}
void parent_after_fork() {
    const bool failed = fork_failed(errno);
    errno = errno_before_fork;  // a failed fork's errno is put back by fork itself
    Registry &r = registry();
    r.wait_for_child_copies(failed);
    r.lock.unlock();
    parent_after_fork_sections();
    for_each_fork_state([](const ForkState &s) {
        if (s.give_back) s.give_back();
    });
    entering_fork_states.unlock();
}
void child_after_fork() {
    errno = errno_before_fork;
    own_pid.store(static_cast<DWORD>(::getpid()), std::memory_order_relaxed);
    Registry &r = registry();
    r.copy_inherited_views();
    r.lock.unlock();
    reset_critical_sections_after_fork();
    for_each_fork_state([](const ForkState &s) {
        if (s.give_back) s.give_back();
        if (s.reset) s.reset();
    });
    new (&entering_fork_states) std::mutex();  // only the forking thread held it
}

void release_at_exit() { registry().release_at_exit(); }

void enter(const ForkState *state) {
    std::lock_guard g(entering_fork_states);
    const size_t n = fork_state_count.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i)
        if (fork_state_table[i] == state) return;
    if (n == most_fork_states) std::abort();  // a table too small is a build's fault, found at once
    fork_state_table[n] = state;
    fork_state_count.store(n + 1, std::memory_order_release);
}

[[maybe_unused]] const bool registry_entered = (enter(&registry_state), true);

Registry *make_registry() {
    // Never destroyed: code running in other static destructors may still close handles.
    auto *r = new Registry;
    std::atexit(release_at_exit);
    return r;
}

// Registered when the library is loaded, so that every fork, even one before the layer's first
// use, gives the child its own process id and critical sections.
[[maybe_unused]] const int fork_handlers = pthread_atfork(before_fork, parent_after_fork, child_after_fork);

}  // namespace

Registry &registry() {
    static Registry *const r = make_registry();
    return *r;
}

HANDLE Registry::add(std::unique_ptr<Object> object) {
    HANDLE h = object.get();
    handles.emplace(h, std::move(object));
    return h;
}

Object *Registry::find(HANDLE handle) {
    auto it = handles.find(handle);
    return it == handles.end() ? nullptr : it->second.get();
}

Object *Registry::find(HANDLE handle, Kind kind) {
    Object *o = find(handle);
    if (o != nullptr && o->kind == kind) return o;
    fail(EBADF);
    return nullptr;
}

void Registry::release_if_unused(Section *s) {
    if (s->handles != 0 || s->views != 0) return;
    if (!s->name.empty()) {
        auto it = sections.find(s->name);
        if (it != sections.end() && it->second == s) sections.erase(it);
    }
    if (s->foreign || s->name.empty()) {
        if (s->fd >= 0) ::close(s->fd);
    } else {
        drop_hold(s->fd, s->name.c_str() + 1, s->dev, s->ino);
    }
    delete s;
}

void Registry::release_at_exit() {
    ErrnoGuard keep;
    std::lock_guard g(lock);
    for (auto &[name, s] : sections) {
        if (!s->foreign && s->fd >= 0) detail::release_at_exit(s->fd, name.c_str() + 1, s->dev, s->ino);
    }
}

DWORD error_from_errno(int err) {
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
        case ENOSPC:
        case EFBIG:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EWOULDBLOCK:
            return ERROR_SHARING_VIOLATION;
        case ELOOP:
        case ENXIO:
            return ERROR_ACCESS_DENIED;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

void fail(int err, DWORD code) {
    last_error = code;
    last_error_errno = err;
}

void fail(int err) { fail(err, error_from_errno(err)); }

}  // namespace detail

using namespace detail;

BOOL CloseHandle(HANDLE handle) {
    return guarded(FALSE, [&]() -> BOOL {
        Registry &r = registry();
        std::lock_guard g(r.lock);
        Object *o = r.find(handle);
        if (o == nullptr) {
            fail(EBADF);
            return FALSE;
        }
        if (o->kind == Kind::mapping)
            close_mapping_handle(r, *o);
        else if (o->kind == Kind::mutex)
            close_mutex_handle(r, *o);
        r.handles.erase(handle);
        return TRUE;
    });
}

DWORD GetLastError() { return last_error; }

void SetLastError(DWORD code) {
    last_error = code;
    last_error_errno = 0;
}

int last_errno() { return last_error_errno; }

DWORD GetCurrentProcessId() {
    DWORD pid = own_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<DWORD>(::getpid());
        own_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

int _getpid() { return static_cast<int>(GetCurrentProcessId()); }

void enter_fork_state(const ForkState *state) {
    if (state != nullptr && state->name != nullptr) enter(state);
}

size_t fork_states(const ForkState **out, size_t most) {
    const size_t n = fork_state_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n && i < most && out != nullptr; ++i) out[i] = fork_state_table[i];
    return n;
}

}  // namespace win
