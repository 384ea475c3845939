// Named mutexes and critical sections.
//
// A named mutex only marks its name as taken for the life of its handles: nothing here waits on
// one. ERROR_ALREADY_EXISTS is reported when this process already holds a mutex of the name; a
// mutex held by another process goes unnoticed. A NULL or empty name gives an unnamed mutex.
#include "platform/internal.h"

#include <pthread.h>

#include <new>

namespace win {
namespace detail {

void close_mutex_handle(Registry &r, Object &object) {
    if (object.mutex_name.empty())
        return;
    auto it = r.mutexes.find(object.mutex_name);
    if (it != r.mutexes.end() && --it->second == 0)
        r.mutexes.erase(it);
}

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::storage));
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION));

pthread_mutex_t *mutex_of(CRITICAL_SECTION *cs) {
    return std::launder(reinterpret_cast<pthread_mutex_t *>(cs->storage));
}

}  // namespace

}  // namespace detail

using namespace detail;

HANDLE CreateMutexW(SECURITY_ATTRIBUTES *, BOOL, LPCWSTR name) {
    return guarded<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string posix;
        if (name != nullptr && name[0] != 0 && !object_name(name, posix))
            return nullptr;
        auto o = std::make_unique<Object>(Kind::mutex);
        o->mutex_name = posix;
        Registry &r = registry();
        std::lock_guard g(r.lock);
        bool existed = false;
        if (!posix.empty()) {
            auto [it, inserted] = r.mutexes.try_emplace(posix, 0);
            existed = !inserted;
            ++it->second;
        }
        HANDLE h = r.add(std::move(o));
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return h;
    });
}

void InitializeCriticalSection(CRITICAL_SECTION *cs) {
    if (cs == nullptr)
        return;
    ErrnoGuard keep;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (cs->storage) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(CRITICAL_SECTION *cs) {
    if (cs == nullptr)
        return;
    ErrnoGuard keep;
    pthread_mutex_lock(mutex_of(cs));
}

void LeaveCriticalSection(CRITICAL_SECTION *cs) {
    if (cs == nullptr)
        return;
    ErrnoGuard keep;
    pthread_mutex_unlock(mutex_of(cs));
}

void DeleteCriticalSection(CRITICAL_SECTION *cs) {
    if (cs == nullptr)
        return;
    ErrnoGuard keep;
    pthread_mutex_destroy(mutex_of(cs));
}

}  // namespace win
