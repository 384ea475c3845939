// Named mutexes, and the slow paths of critical sections (the fast ones are inline in
// platform/critical_section.h).
//
// A named mutex only marks its name as taken for the life of its handles: nothing here waits on
// one. ERROR_ALREADY_EXISTS is reported when this process already holds a mutex of the name; a
// mutex held by another process goes unnoticed. A NULL or empty name gives an unnamed mutex.
#include "platform/internal.h"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

namespace win {
namespace detail {

void close_mutex_handle(Registry &r, Object &object) {
    if (object.mutex_name.empty()) return;
    auto it = r.mutexes.find(object.mutex_name);
    if (it != r.mutexes.end() && --it->second == 0) r.mutexes.erase(it);
}

namespace {

long futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout) {
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op | FUTEX_PRIVATE_FLAG, value, timeout,
                     nullptr, 0);
}

// Whether MEMBARRIER_CMD_PRIVATE_EXPEDITED may be used: it has to be registered once per process.
// The registration is made when the layer is loaded (and checked again before each fork), with no
// guard that a fork could leave half taken; a forked child inherits it. A registration made twice
// is harmless. 0 not yet known, 1 registered, 2 not available.
std::atomic<int> membarrier_state{0};

bool membarrier_ready() {
    int state = membarrier_state.load(std::memory_order_relaxed);
    if (state == 0) [[unlikely]] {
        state = ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 ? 1 : 2;
        membarrier_state.store(state, std::memory_order_relaxed);
    }
    return state == 1;
}

[[maybe_unused]] const bool membarrier_at_load = membarrier_ready();

// Tries to take a free word.
bool try_take(std::atomic<uint32_t> &word) {
    uint32_t expected = 0;
    return word.load(std::memory_order_relaxed) == 0 &&
           word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

constexpr int SPIN_TRIES = 64;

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

void hold_sections() { live_sections().lock.lock(); }
void release_sections() { live_sections().lock.unlock(); }
constexpr ForkState sections_state{
    .name = "platform.sections", .hold = hold_sections, .release = release_sections};
[[maybe_unused]] const bool sections_entered = (enter_fork_state(&sections_state), true);

// The sections the forking thread holds, with its entries, as the prepare handler found them.
// Read before the fork, since the fork's snapshot of a section may already show the next owner
// half way in (its word taken, its owner not yet written), or in shared memory even what another
// thread did afterwards.
struct Held {
    CRITICAL_SECTION *cs;
    uint64_t recursion;
};
std::vector<Held> held_at_fork;

}  // namespace

void note_forking_thread(const Registry &r) {
    membarrier_ready();  // settled before the fork (normally at load)
    LiveSections &live = live_sections();
    live.lock.lock();
    held_at_fork.clear();
    const uint64_t me = cs_detail::self();
    // A section in memory an earlier fork could not copy has no access: no thread of this process
    // can have entered it, and reading it would fault.
    const bool uncopied = any_view_uncopied.load(std::memory_order_relaxed);
    try {
        for (CRITICAL_SECTION *cs : live.all) {
            if (uncopied && r.uncopied_error_at(cs) != 0) [[unlikely]]
                continue;
            cs_detail::State *s = cs_detail::state_of(cs);
            if (s->owner.load(std::memory_order_relaxed) == me) held_at_fork.push_back({cs, s->recursion});
        }
    } catch (...) {
        // Out of memory: the sections not recorded are made free in the child, and the forking
        // thread's leave of one then changes nothing.
    }
}

// In the child only the forking thread lives on, with its id. Every section is made again from
// the record: the forking thread's as it held them, so that it can leave them, every other free
// (a section another thread held at fork time would stay locked for good; what it guarded is
// whatever that thread left). No thread of the child waits on any section yet. A section in
// memory the child could not make its own is left untouched: it is not the child's to write.
void reset_critical_sections_after_fork() {
    LiveSections &live = live_sections();
    for (CRITICAL_SECTION *cs : live.all) {
        if (uncopied_view_error(cs) != 0) continue;
        new (cs->storage) cs_detail::State{};
    }
    for (const Held &h : held_at_fork) {
        if (uncopied_view_error(h.cs) != 0) continue;
        cs_detail::State *s = cs_detail::state_of(h.cs);
        s->word.store(1, std::memory_order_relaxed);
        s->recursion = h.recursion;
        s->owner.store(cs_detail::self(), std::memory_order_relaxed);
    }
    held_at_fork.clear();
    live.lock.unlock();
}

void parent_after_fork_sections() {
    held_at_fork.clear();
    live_sections().lock.unlock();
}

}  // namespace detail

namespace cs_detail {

namespace {
// Numbers handed out so far; 2^64 threads will never start, so none is given twice.
constinit std::atomic<uint64_t> threads_numbered{0};
constinit thread_local uint64_t my_number = 0;
}  // namespace

uint64_t new_thread_id() noexcept {
    if (my_number == 0) my_number = threads_numbered.fetch_add(1, std::memory_order_relaxed) + 1;
    return my_number;
}

// A leave frees the word with a plain release store and then reads waiters; that read may be
// served before the store is visible. A thread that counted itself in waiters and then slept
// on word == 1 could miss that leave. Before it sleeps, this thread therefore runs a barrier on
// every running thread of the process (membarrier): a leave whose store came before that barrier
// is visible to the sleep's compare, and one whose read came after it sees this waiter. Where
// membarrier is not available the sleep is bounded instead, so a missed wake costs at most one
// millisecond.
void enter_contended(State *s) {
    detail::ErrnoGuard keep;
    for (int i = 0; i < detail::SPIN_TRIES; ++i) {
        if (detail::try_take(s->word)) return;
        __builtin_ia32_pause();
    }
    const bool exact = detail::membarrier_ready();
    const timespec bound{0, 1000000};
    for (;;) {
        s->waiters.fetch_add(1, std::memory_order_seq_cst);
        if (exact) ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
        if (detail::try_take(s->word)) {
            s->waiters.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        detail::futex(&s->word, FUTEX_WAIT, 1, exact ? nullptr : &bound);
        s->waiters.fetch_sub(1, std::memory_order_relaxed);
        if (detail::try_take(s->word)) return;
    }
}

void wake_one(State *s) {
    detail::ErrnoGuard keep;
    detail::futex(&s->word, FUTEX_WAKE, 1, nullptr);
}

}  // namespace cs_detail

using namespace detail;

HANDLE CreateMutexW(SECURITY_ATTRIBUTES *, BOOL, LPCWSTR name) {
    return guarded<HANDLE>(nullptr, [&]() -> HANDLE {
        std::string posix;
        if (name != nullptr && name[0] != 0 && !object_name(name, posix)) return nullptr;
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

void InitializeCriticalSection(CRITICAL_SECTION *cs) noexcept {
    if (cs == nullptr) return;
    ErrnoGuard keep;
    new (cs->storage) cs_detail::State{};
    LiveSections &live = live_sections();
    std::lock_guard g(live.lock);
    live.all.insert(cs);
}

void DeleteCriticalSection(CRITICAL_SECTION *cs) noexcept {
    if (cs == nullptr) return;
    ErrnoGuard keep;
    {
        LiveSections &live = live_sections();
        std::lock_guard g(live.lock);
        live.all.erase(cs);
    }
    cs_detail::state_of(cs)->~State();
}

}  // namespace win
