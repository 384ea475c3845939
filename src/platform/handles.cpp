// The handle registry, CloseHandle and the per-thread last error.
#include "platform/internal.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace win {
namespace detail {

namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

// A fork while another thread holds the lock would leave the child's copy locked forever.
void lock_for_fork() { registry().lock.lock(); }
void unlock_after_fork() { registry().lock.unlock(); }

void unlink_at_exit() { registry().unlink_owned(); }

Registry *make_registry() {
    // Never destroyed: code running in other static destructors may still close handles.
    auto *r = new Registry;
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    std::atexit(unlink_at_exit);
    return r;
}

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
    if (o != nullptr && o->kind == kind)
        return o;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

void Registry::release_if_unused(Section *s) {
    if (s->handles == 0 && s->fd >= 0) {
        ::close(s->fd);
        s->fd = -1;
    }
    if (s->handles != 0 || s->views != 0)
        return;
    if (!s->name.empty()) {
        if (s->creator && s->creator_pid == ::getpid() && !s->unlinked)
            ::shm_unlink(s->name.c_str());
        auto it = sections.find(s->name);
        if (it != sections.end() && it->second == s)
            sections.erase(it);
    }
    delete s;
}

void Registry::unlink_owned() {
    ErrnoGuard keep;
    std::lock_guard g(lock);
    pid_t self = ::getpid();
    for (auto &[name, s] : sections) {
        if (s->creator && s->creator_pid == self && !s->unlinked) {
            ::shm_unlink(name.c_str());
            s->unlinked = true;
        }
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
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace detail

using namespace detail;

BOOL CloseHandle(HANDLE handle) {
    return guarded(FALSE, [&]() -> BOOL {
        Registry &r = registry();
        std::lock_guard g(r.lock);
        Object *o = r.find(handle);
        if (o == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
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

void SetLastError(DWORD code) { last_error = code; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

int _getpid() { return static_cast<int>(::getpid()); }

}  // namespace win
