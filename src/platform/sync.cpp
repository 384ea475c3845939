// Named mutexes and critical sections.
//
// A named mutex only marks its name as taken for the life of its handles: nothing here waits on
// one. ERROR_ALREADY_EXISTS is reported when this process already holds a mutex of the name; a
// mutex held by another process goes unnoticed. A NULL or empty name gives an unnamed mutex.
#include "platform/internal.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <unordered_set>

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

void init_recursive(CRITICAL_SECTION *cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (cs->storage) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
}

// The critical sections alive in this process, for the fork handler. Only initialisation and
// deletion touch the set, never entering or leaving.
struct LiveSections {
    std::mutex lock;
    std::unordered_set<CRITICAL_SECTION *> all;
};

LiveSections &live_sections() {
    static auto *const s = new LiveSections;  // never destroyed: deletions may come at exit
    return *s;
}

pid_t forking_thread = 0;

}  // namespace

void note_forking_thread() {
    forking_thread = ::gettid();
    live_sections().lock.lock();
}

// In the child only the forking thread lives on. A section another thread held at fork time would
// stay locked for good: it is made free again (what it guarded is whatever that thread left). One
// the forking thread holds stays held, now by the same thread under its new id, so that it can
// leave it. This reads the owner that glibc keeps in the mutex.
void reset_critical_sections_after_fork() {
    LiveSections &live = live_sections();
    const pid_t self = ::gettid();
    for (CRITICAL_SECTION *cs : live.all) {
        pthread_mutex_t *m = mutex_of(cs);
        if (m->__data.__owner == 0)
            continue;
        if (m->__data.__owner == forking_thread)
            m->__data.__owner = self;
        else
            init_recursive(cs);
    }
    live.lock.unlock();
}

void parent_after_fork_sections() { live_sections().lock.unlock(); }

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
    init_recursive(cs);
    LiveSections &live = live_sections();
    std::lock_guard g(live.lock);
    live.all.insert(cs);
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
    {
        LiveSections &live = live_sections();
        std::lock_guard g(live.lock);
        live.all.erase(cs);
    }
    pthread_mutex_destroy(mutex_of(cs));
}

}  // namespace win
