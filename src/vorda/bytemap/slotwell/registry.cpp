// Following maps safely (see registry.h): nothing that a map's change callbacks may still read is
// changed or released under them. To that end: the callback nodes, each thread's stack of scopes
// with the waits for other threads' walks, and the releases postponed until no walk is left.
// The record of the objects that maps keep is record.cpp's.
#include "vorda/bytemap/slotwell/registry.h"

#include <pthread.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace slotwell {
namespace registry {

// ---------------------------------------------------------------------------------------------
// The scopes of the threads, waits and the postponed releases

namespace scopes {

constinit thread_local Thread self __attribute__((tls_model("initial-exec"))) = {};
Thread *listed = nullptr;
bool attention = false;
// A hint that settle() reads without the lock; what may run is decided under it.
std::atomic<bool> ready = false;
#ifdef Py_GIL_DISABLED
PyMutex shared_lock = {};
#endif

}  // namespace scopes

// A postponed release: a map to free or a reference to drop.
struct Postponed {
    slotwell_ex_header *map;
    PyObject *object;
};

using Queue = std::vector<Postponed>;

struct ScopeAccess {
    static const SyncScope *outer(const SyncScope *s) { return s->outer_; }
    static const slotwell_ex_header *map(const SyncScope *s) { return s->map_; }
    static const char *refusal(const SyncScope *s) { return s->refusal_; }
    static SyncScope *outer_of(SyncScope *s) { return s->outer_; }
    static std::atomic<bool> &changed(SyncScope *s) { return s->changed_; }
};

namespace {

using scopes::Guard;
using scopes::Thread;

// What the threads share. A daemon thread may still wait on these while the interpreter ends
// and the process exits, so they are made once and never destroyed: a condition variable or a
// mutex torn down under a waiter would hold up the exit for good.
struct Shared {
    // The releases that may run once the running thread's stack is clear; maps among them wait
    // besides for every other thread's walk of them to end.
    Queue runnable;
    std::vector<const Thread *> waiting;  // threads that wait out another thread's walk
    std::mutex wake_lock;                 // with `wakes`: a thread's scope closed
    std::condition_variable wake;
};
Shared &shared = *new Shared();
Queue &runnable = shared.runnable;
std::vector<const Thread *> &waiting = shared.waiting;
size_t blocked_maps = 0;  // maps in runnable that the last look found still walked
uint64_t wakes = 0;
bool settle_scheduled = false;

// How long a wait sleeps before it looks at signals and at the interpreter's state again.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(20);

void update_attention() { scopes::attention = !waiting.empty() || blocked_maps > 0; }

// Whether t has a scope open on map; with walks_only, a scope that stores a key is not counted.
bool has_scope(const Thread *t, const slotwell_ex_header *map, bool walks_only) {
    for (const SyncScope *s = t->innermost; s; s = ScopeAccess::outer(s))
        if (ScopeAccess::map(s) == map && (!walks_only || ScopeAccess::refusal(s) != KEY_BEING_STORED))
            return true;
    return false;
}

// A listed thread other than `except` with a scope open on map, or NULL.
const Thread *other_walker(const slotwell_ex_header *map, const Thread *except, bool walks_only) {
    for (const Thread *t = scopes::listed; t; t = t->next)
        if (t != except && has_scope(t, map, walks_only)) return t;
    return nullptr;
}

bool others_listed() { return scopes::listed && (scopes::listed != &scopes::self || scopes::self.next); }

// Whether another thread walks map, or waits to change it: what may not be freed or unlinked.
bool in_use_elsewhere(const slotwell_ex_header *map) {
    if (!others_listed() && waiting.empty()) return false;
    if (other_walker(map, &scopes::self, false)) return true;
    for (const Thread *t : waiting)
        if (t->waiting_for == map) return true;
    return false;
}

// A node that unregistration disarmed while the core might still read it.
bool disarmed(const callback_node *node) {
    return node->fn == nullptr && node->user_data == nullptr && node->handle == node;
}

// Unlinks and frees the disarmed nodes of map; only when no walk of the list can be under way.
void prune(slotwell_ex_header *map) {
    callback_node **link = &map->callbacks;
    while (callback_node *node = *link) {
        if (disarmed(node)) {
            *link = node->next;
            std::free(node);
        } else {
            link = &node->next;
        }
    }
}

int settle_pending(void *) {
    {
        Guard guard;
        settle_scheduled = false;
    }
    settle();
    return 0;
}

void schedule_settle() {
    if (!settle_scheduled) settle_scheduled = Py_AddPendingCall(settle_pending, nullptr) == 0;
}

// Frees a thread's queue when the thread ends; made for a thread when it first queues.
struct QueueOwner {
    ~QueueOwner() { delete static_cast<Queue *>(std::exchange(scopes::self.postponed, nullptr)); }
};
thread_local QueueOwner queue_owner;

// The thread's stack has cleared: what it postponed may run now. Without memory to move it, the
// thread's own queue stays where it is until its next clear stack.
void hand_over(Thread &t) {
    auto *mine = static_cast<Queue *>(t.postponed);
    if (!t.queued || !mine) return;
    if (runnable.empty()) {
        runnable.swap(*mine);  // no copy, and both keep their buffers for the next time
    } else {
        try {
            runnable.insert(runnable.end(), mine->begin(), mine->end());
        } catch (const std::bad_alloc &) {
            return;
        }
        mine->clear();
    }
    t.queued = false;
    scopes::ready.store(true, std::memory_order_relaxed);
    schedule_settle();
}

void wake_waiters() {
    std::lock_guard<std::mutex> lock(shared.wake_lock);
    ++wakes;
    shared.wake.notify_all();
}

// Takes the first release that may run now, or returns false. A map waits while another thread
// walks it or waits to change it.
bool take_runnable(Postponed *out) {
    Guard guard;
    for (size_t i = runnable.size(); i-- > 0;) {
        if (runnable[i].map && in_use_elsewhere(runnable[i].map)) continue;
        *out = runnable[i];
        runnable.erase(runnable.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    blocked_maps = runnable.size();
    scopes::ready.store(false, std::memory_order_relaxed);
    update_attention();
    return false;
}

// Queues p: on the calling thread's own queue while its stack is open, else on the runnable one.
// false without memory.
bool postpone(const Postponed &p) {
    Thread &t = scopes::self;
    try {
        if (t.innermost) {
            if (!t.postponed) {
                (void)&queue_owner;
                t.postponed = new Queue();
            }
            static_cast<Queue *>(t.postponed)->push_back(p);
            t.queued = true;
        } else {
            Guard guard;
            runnable.push_back(p);
            scopes::ready.store(true, std::memory_order_relaxed);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// The child of a fork has the forking thread alone: the others' stacks, waits and postponed
// releases do not exist there (what those threads held is theirs and stays unreleased).
void forget_other_threads() {
    Thread &t = scopes::self;
    t.prev = t.next = nullptr;
    t.waiting_for = nullptr;
    scopes::listed = t.innermost ? &t : nullptr;
    waiting.clear();
    blocked_maps = 0;
    settle_scheduled = false;
    scopes::ready.store(!runnable.empty(), std::memory_order_relaxed);
    update_attention();
    new (&shared.wake_lock) std::mutex();
    new (&shared.wake) std::condition_variable();
#ifdef Py_GIL_DISABLED
    scopes::shared_lock = PyMutex{};
#endif
}

void hold_wake_lock() { shared.wake_lock.lock(); }
void release_wake_lock() { shared.wake_lock.unlock(); }
constexpr win::ForkState scopes_state{.name = "slotwell.scopes",
                                      .reset = forget_other_threads,
                                      .hold = hold_wake_lock,
                                      .release = release_wake_lock};
[[maybe_unused]] const bool scopes_entered = (win::enter_fork_state(&scopes_state), true);

// Waits, the GIL released, until no other thread walks map: 0 when none did, 1 after a wait
// (Python code may have run meanwhile: signal handlers). -1 with MAP_BUSY when that thread waits
// (itself, or through the threads it waits for) for a walk of the calling thread, or when the
// interpreter is ending (a walker then never ends its walk); -1 with the exception of a signal
// handler that raised. The wait goes in slices, so that the main thread runs its signal handlers
// meanwhile.
int wait_for_walks(const slotwell_ex_header *map) {
    Thread &me = scopes::self;
    bool waited = false;
    bool enlisted = false;
    auto leave = [&] {
        if (!enlisted) return;
        me.waiting_for = nullptr;
        std::erase(waiting, &me);
        update_attention();
        enlisted = false;
    };
    for (;;) {
        uint64_t seen;
        {
            Guard guard;
            const Thread *walker = other_walker(map, &me, true);
            if (!walker) {
                leave();
                return waited ? 1 : 0;
            }
            // Once the interpreter ends, the walker never runs again.
            bool refused = Py_IsFinalizing();
            // Each waiting thread waits for one map; follow who walks it, as far as there are threads.
            size_t hops = 0;
            for (const Thread *w = walker; !refused && w && w->waiting_for && hops <= waiting.size();
                 ++hops) {
                refused = has_scope(&me, w->waiting_for, true);
                w = other_walker(w->waiting_for, w, true);
            }
            if (refused) {
                leave();
                PyErr_SetString(PyExc_RuntimeError, MAP_BUSY);
                return -1;
            }
            if (!enlisted) {
                try {
                    waiting.push_back(&me);
                } catch (const std::bad_alloc &) {
                    PyErr_NoMemory();
                    return -1;
                }
                enlisted = true;
                me.waiting_for = map;
                update_attention();
            }
            std::lock_guard<std::mutex> lock(shared.wake_lock);
            seen = wakes;
        }
        Py_BEGIN_ALLOW_THREADS {
            std::unique_lock<std::mutex> lock(shared.wake_lock);
            shared.wake.wait_for(lock, WAIT_SLICE, [&] { return wakes != seen; });
        }
        Py_END_ALLOW_THREADS waited = true;
        if (PyErr_CheckSignals() < 0) {
            Guard guard;
            leave();
            return -1;
        }
    }
}

}  // namespace

namespace scopes {

void after_close(bool outermost) {
    bool notify = false;
    {
        Guard guard;
        if (outermost) hand_over(scopes::self);
        if (outermost && blocked_maps > 0) {
            blocked_maps = 0;  // a walk ended: the postponed maps are looked at again
            scopes::ready.store(true, std::memory_order_relaxed);
            update_attention();
            schedule_settle();
        }
        notify = !waiting.empty();
    }
    if (notify) wake_waiters();
}

void settle_queued() {
    // Freeing a map and releasing values run callbacks and Python code, which may queue more.
    Postponed p;
    while (take_runnable(&p)) {
        if (p.map) {
            SyncScope scope(p.map);
            vorda::slotwell_ex_free(p.map);
            continue;
        }
        PyObject *pending = PyErr_GetRaisedException();
        Py_DECREF(p.object);
        PyErr_SetRaisedException(pending);
    }
}

}  // namespace scopes

int refuse_walked(const slotwell_ex_header *map) { return refuse_walked_beside(map, nullptr); }

int refuse_walked_beside(const slotwell_ex_header *map, const SyncScope *own) {
    for (const SyncScope *s = scopes::self.innermost; s; s = ScopeAccess::outer(s)) {
        if (map && s != own && ScopeAccess::map(s) == map) {
            PyErr_SetString(PyExc_RuntimeError, ScopeAccess::refusal(s));
            return -1;
        }
    }
    return 0;
}

namespace {

// A map in shared memory of a context that this process inherited through fork is its parent's
// (here a private copy, see the platform layer): a change would race the parent in spirit and
// reach nobody in fact, so it is refused.
bool inherited(const slotwell_ex_header *map) {
    const auto *header = reinterpret_cast<const vorda::allocator_protocol *>(
        reinterpret_cast<const unsigned char *>(map) - vorda::AP_HEADER_SIZE);
    return header->with_shm && vorda::c_shm_inherited(header);
}

// RuntimeError and -1 when map lies in memory inherited through fork that could not be copied
// (nothing of it may be read), else 0.
int refuse_unreadable(const slotwell_ex_header *map) {
    return vorda::c_shm_unreadable(map) ? refuse_not_copied(map) : 0;
}

}  // namespace

int refuse_not_copied(const slotwell_ex_header *map) {
    PyErr_Format(PyExc_RuntimeError, MAP_NOT_COPIED, vorda::c_shm_uncopied_reason(map));
    return -1;
}

bool changed_meanwhile(SyncScope *own) {
    return ScopeAccess::changed(own).exchange(false, std::memory_order_relaxed);
}

namespace {

// Every scope of another thread that stores a key of map: what its step read or did may not hold
// after the change that follows.
void count_change(const slotwell_ex_header *map) {
    for (Thread *t = scopes::listed; t; t = t->next) {
        if (t == &scopes::self) continue;
        for (SyncScope *s = t->innermost; s; s = ScopeAccess::outer_of(s))
            if (ScopeAccess::map(s) == map && ScopeAccess::refusal(s) == KEY_BEING_STORED)
                ScopeAccess::changed(s).store(true, std::memory_order_relaxed);
    }
}

// may_change; a look that no change follows (`changing` false) counts nothing.
int ask(const slotwell_ex_header *map, SyncScope *own, bool changing) {
    if (refuse_walked_beside(map, own) < 0 || refuse_unreadable(map) < 0) return -1;
    bool others;
    {
        Guard guard;
        others = map && others_listed();
    }
    if (others) [[unlikely]]
        if (const int waited = wait_for_walks(map)) {
            if (waited > 0 && own) changed_meanwhile(own);  // the steps run again anyway
            return waited;
        }
    if (map && inherited(map)) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError, MAP_INHERITED);
        return -1;
    }
    if (own && changed_meanwhile(own)) [[unlikely]]
        return 1;
    if (others && changing) [[unlikely]] {
        Guard guard;
        count_change(map);
    }
    return 0;
}

}  // namespace

int may_change(const slotwell_ex_header *map, SyncScope *own) { return ask(map, own, true); }

int refuse_busy(const slotwell_ex_header *map) {
    // A wait ends at a look that found no walk, with nothing run after it; the calling thread's
    // own scopes and the map's memory are as they were before it.
    const int rc = ask(map, nullptr, false);
    if (rc > 0 && inherited(map)) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError, MAP_INHERITED);
        return -1;
    }
    return rc < 0 ? -1 : 0;
}

int register_view(slotwell_ex_header *map, vorda::slotwell_ex_callback fn, void *view,
                  callback_node **handle) {
    if (!scopes::self.innermost) {
        Guard guard;
        if (!in_use_elsewhere(map)) prune(map);
    }
    auto *node = static_cast<callback_node *>(std::calloc(1, sizeof(callback_node)));
    if (!node) return vorda::BYTEMAP_ERR_NO_MEMORY;
    node->fn = reinterpret_cast<void *>(fn);
    node->user_data = view;
    node->handle = node;
    callback_node **link = &map->callbacks;
    while (*link) link = &(*link)->next;
    *link = node;
    *handle = node;
    return 0;
}

void unregister_view(slotwell_ex_header *map, callback_node **handle) {
    callback_node *mine = std::exchange(*handle, nullptr);
    if (vorda::c_shm_unreadable(map)) [[unlikely]]
        return;  // its nodes are in memory that cannot be read
    bool walked = scopes::self.innermost != nullptr;
    if (!walked) {
        Guard guard;
        walked = in_use_elsewhere(map);
    }
    for (callback_node **link = &map->callbacks; *link; link = &(*link)->next) {
        callback_node *node = *link;
        if (node->handle != mine) continue;
        if (walked) {
            node->fn = nullptr;
            node->user_data = nullptr;
        } else {
            *link = node->next;
            std::free(node);
            prune(map);
        }
        return;
    }
}

void release_map(slotwell_ex_header *map) {
    if (!map) return;
    // Inherited through fork and not copied: nothing of it may be read, so nothing is freed.
    if (vorda::c_shm_unreadable(map)) [[unlikely]]
        return;
    // It may not be freed under a walk, and without memory it cannot be queued: it stays allocated.
    if (!postpone({map, nullptr})) return;
    settle();
}

void release_later(PyObject *owned) {
    if (!owned) return;
    if (scopes::self.innermost) {
        // It may not be released under a walk, and without memory it cannot be queued: it stays alive.
        postpone({nullptr, owned});
        return;
    }
    PyObject *pending = PyErr_GetRaisedException();
    Py_DECREF(owned);
    PyErr_SetRaisedException(pending);
}

}  // namespace registry
}  // namespace slotwell
