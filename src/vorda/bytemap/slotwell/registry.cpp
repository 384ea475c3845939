// The registry (see registry.h): callback nodes, the threads' scopes, postponed releases and the
// kept objects.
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

[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, forget_other_threads);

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

}  // namespace

int refuse_unreadable(const slotwell_ex_header *map) {
    if (map && vorda::c_shm_unreadable(map)) [[unlikely]] {
        PyErr_Format(PyExc_RuntimeError, MAP_NOT_COPIED, vorda::c_shm_uncopied_reason(map));
        return -1;
    }
    return 0;
}

int may_change(const slotwell_ex_header *map, const SyncScope *own) {
    if (refuse_walked_beside(map, own) < 0 || refuse_unreadable(map) < 0) return -1;
    bool others;
    {
        Guard guard;
        others = map && others_listed();
    }
    if (others) [[unlikely]]
        if (const int waited = wait_for_walks(map)) return waited;
    if (map && inherited(map)) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError, MAP_INHERITED);
        return -1;
    }
    return 0;
}

int refuse_busy(const slotwell_ex_header *map) {
    // A wait ends at a look that found no walk, with nothing run after it; the calling thread's
    // own scopes and the map's memory are as they were before it.
    const int rc = may_change(map, nullptr);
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

// ---------------------------------------------------------------------------------------------
// Kept objects (see registry.h)

namespace {

using vorda::slotwell_ex_entry;

// An open-addressing set of Items with linear probing, a power-of-two slot count kept at most half
// full, and backward-shift removal (no tombstones), in one calloc'd array: no allocation per
// store. An Item is empty when all its bytes are zero; its slot comes from a 64-bit hash that the
// caller gives (Fibonacci hashing takes its high bits, so addresses need no mixing of their own).
template <class Item>
class FlatSet {
  public:
    FlatSet() = default;
    FlatSet(const FlatSet &) = delete;
    FlatSet &operator=(const FlatSet &) = delete;
    ~FlatSet() { std::free(slots_); }

    size_t size() const { return count_; }

    // The first item on hash's probe path for which match(item) holds, or nullptr.
    template <class Match>
    Item *find(uint64_t hash, Match &&match) const {
        if (!slots_) return nullptr;
        for (size_t i = home(hash);; i = (i + 1) & mask_) {
            Item &item = slots_[i];
            if (item.empty()) return nullptr;
            if (match(item)) return &item;
        }
    }

    // Files item (not present yet) under hash; nullptr when there is no memory for it.
    Item *insert(uint64_t hash, const Item &item) {
        if ((count_ + 1) * 2 > capacity() && !grow()) return nullptr;
        size_t i = home(hash);
        while (!slots_[i].empty()) i = (i + 1) & mask_;
        slots_[i] = item;
        ++count_;
        return &slots_[i];
    }

    // Takes out an item that find() or insert() returned; each item behind it on its probe
    // path that may move back does, so no probe path has a gap.
    template <class HashOf>
    void erase(Item *item, HashOf &&hash_of) {
        size_t gap = static_cast<size_t>(item - slots_);
        for (size_t i = (gap + 1) & mask_; !slots_[i].empty(); i = (i + 1) & mask_) {
            const size_t from_home = (i - home(hash_of(slots_[i]))) & mask_;
            if (from_home >= ((i - gap) & mask_)) {
                slots_[gap] = slots_[i];
                gap = i;
            }
        }
        slots_[gap] = Item{};
        --count_;
    }

    template <class Fn>
    void each(Fn &&fn) const {
        for (size_t i = 0; slots_ && i < capacity(); ++i)
            if (!slots_[i].empty()) fn(slots_[i]);
    }

    void clear() {
        std::free(std::exchange(slots_, nullptr));
        mask_ = count_ = 0;
        shift_ = 64;
    }

    // Files every item again under the hash that hash_of gives it; false (and the set as it was)
    // without memory.
    template <class HashOf>
    bool refile(HashOf &&hash_of) {
        return rebuild(slots_ ? capacity() : MIN_SLOTS, hash_of);
    }

  private:
    static constexpr size_t MIN_SLOTS = 16;

    size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
    size_t home(uint64_t hash) const { return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_); }
    bool grow() { return rebuild(slots_ ? capacity() * 2 : MIN_SLOTS, Item::hash_of); }

    template <class HashOf>
    bool rebuild(size_t slots, HashOf &&hash_of) {
        auto *fresh = static_cast<Item *>(std::calloc(slots, sizeof(Item)));
        if (!fresh) return false;
        Item *old = std::exchange(slots_, fresh);
        const size_t old_capacity = old ? mask_ + 1 : 0;
        mask_ = slots - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
        for (size_t i = 0; i < old_capacity; ++i) {
            if (old[i].empty()) continue;
            size_t j = home(hash_of(old[i]));
            while (!slots_[j].empty()) j = (j + 1) & mask_;
            slots_[j] = old[i];
        }
        std::free(old);
        return true;
    }

    Item *slots_ = nullptr;
    size_t mask_ = 0;
    size_t count_ = 0;
    unsigned shift_ = 64;
};

// A key of the map that holds the address of an object kept for it. The key is named by the
// map's own key copy, which stays where it is from the insert to the pop or clear; the set files
// it under the hash the map keeps for that key, so the core's events find it without hashing the
// key bytes again.
struct KeyItem {
    uint64_t hash;
    const char *key_copy;
    uint64_t key_len;
    uintptr_t address;
    bool empty() const { return key_copy == nullptr; }
    static uint64_t hash_of(const KeyItem &item) { return item.hash; }
};

// An object kept for the map, filed under its address: one reference, held for `keys` keys.
struct KeptItem {
    uintptr_t address;
    uint64_t keys;
    bool empty() const { return address == 0; }
    static uint64_t hash_of(const KeptItem &item) { return item.address; }
    PyObject *object() const { return reinterpret_cast<PyObject *>(address); }
};

struct Record {
    const slotwell_ex_header *map;
    uint64_t salt;  // the one the keys' hashes were filed under
    FlatSet<KeyItem> keys;
    FlatSet<KeptItem> objects;
    // The object-aware store under way: its key and object (borrowed; the writer holds it).
    const char *store_key = nullptr;
    uint64_t store_len = 0;
    PyObject *store_object = nullptr;

    KeptItem *kept(uintptr_t address) const {
        return objects.find(address, [&](const KeptItem &k) { return k.address == address; });
    }

    // One key fewer holds address; the last one lets go of the object.
    void drop(uintptr_t address) {
        KeptItem *k = kept(address);
        if (!k || --k->keys > 0) return;
        objects.erase(k, KeptItem::hash_of);
        release_later(reinterpret_cast<PyObject *>(address));
    }

    // One key more holds object's address. false when there is no memory for it.
    bool add(PyObject *object) {
        const auto address = reinterpret_cast<uintptr_t>(object);
        if (KeptItem *k = kept(address)) {
            ++k->keys;
            return true;
        }
        if (!objects.insert(address, KeptItem{address, 1})) return false;
        Py_INCREF(object);
        return true;
    }

    KeyItem *key_of(const slotwell_ex_entry *e) const {
        return keys.find(e->hash, [&](const KeyItem &k) { return k.key_copy == e->key; });
    }

    void forget_key(KeyItem *item) {
        const uintptr_t old = item->address;
        keys.erase(item, KeyItem::hash_of);
        drop(old);
    }

    // The live entry e now holds object's address, or (object NULL) a word that is no object:
    // what it held before is dropped (a fresh entry, whose key copy is new, held nothing). Without
    // memory the object is not kept: its word then reads as no object at all, never as a dead one.
    void set(const slotwell_ex_entry *e, PyObject *object, bool fresh = false) {
        const auto address = reinterpret_cast<uintptr_t>(object);
        if (KeyItem *item = fresh ? nullptr : key_of(e)) {
            const uintptr_t old = item->address;
            if (object && old == address) return;  // the same object again
            if (object && add(object)) {
                item->address = address;
                drop(old);
            } else {
                forget_key(item);
            }
            return;
        }
        if (!object || !add(object)) return;
        if (!keys.insert(e->hash, KeyItem{e->hash, e->key, e->key_len, address})) drop(address);
    }

    // The key with these bytes has just been popped: its entry is a tombstone now, and the key's
    // item is the one of its hash whose key copy no live entry names any more (hashes of two keys
    // may agree; the key copies themselves are not read).
    void popped(const char *key, uint64_t key_len) {
        uint64_t hash = 0;
        if (keys.size() == 0 || vorda::slotwell_hash(map, key, key_len, &hash) != vorda::BYTEMAP_OK) return;
        KeyItem *item =
            keys.find(hash, [&](const KeyItem &k) { return k.hash == hash && !live(hash, k.key_copy); });
        if (item) forget_key(item);
    }

    // Whether a live entry of the map with this hash names key_copy (the core's probe path).
    bool live(uint64_t hash, const char *key_copy) const {
        const uint64_t capacity = map->capacity;
        const uint64_t home = hash % capacity;
        const auto *slot = reinterpret_cast<const unsigned char *>(map->table) + home * map->slot_size;
        for (uint64_t i = 0; i < capacity; ++i) {
            const auto *e = reinterpret_cast<const slotwell_ex_entry *>(slot);
            if (!e->used && !e->deleted) return false;
            if (e->used && e->hash == hash && e->key == key_copy) return true;
            slot += map->slot_size;
            if (slot == reinterpret_cast<const unsigned char *>(map->table_end))
                slot = reinterpret_cast<const unsigned char *>(map->table);
        }
        return false;
    }

    // A rehash under a new salt filed every entry under a new hash: the items follow.
    void rehashed() {
        if (map->salt == salt) return;
        salt = map->salt;
        const bool refiled = keys.refile([&](KeyItem &k) {
            vorda::slotwell_hash(map, k.key_copy, k.key_len, &k.hash);
            return k.hash;
        });
        if (!refiled) forget_all();  // items that no event can find again would keep objects for good
    }

    void forget_all() {
        keys.clear();
        objects.each([](const KeptItem &k) { release_later(k.object()); });
        objects.clear();
    }
};

// The entry whose value bytes an insert or update event hands over (the core passes the entry's
// own `value`, and its key copy as the key), or nullptr for an event that came from elsewhere.
// A NULL key is not compared.
const slotwell_ex_entry *entry_of(const slotwell_ex_header *map, const char *key, const uint8_t *value) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(value);
    const auto *table = reinterpret_cast<const unsigned char *>(map->table);
    if (!value || bytes < table + offsetof(slotwell_ex_entry, value) ||
        bytes >= reinterpret_cast<const unsigned char *>(map->table_end))
        return nullptr;
    const auto *e = reinterpret_cast<const slotwell_ex_entry *>(bytes - offsetof(slotwell_ex_entry, value));
    return e->used && (!key || e->key == key) ? e : nullptr;
}

void follow_for_record(uint32_t event, const char *key, uint64_t key_len, const uint8_t *value,
                       uint64_t value_len, uint64_t, void *user_data);

// The map's record: the user data of its one node that follow_for_record serves. A map that
// cannot be read has none to be found: what was kept for it stays referenced.
Record *record_of(const slotwell_ex_header *map) {
    if (vorda::c_shm_unreadable(map)) [[unlikely]]
        return nullptr;
    for (const callback_node *n = map ? map->callbacks : nullptr; n; n = n->next)
        if (n->fn == reinterpret_cast<void *>(follow_for_record)) return static_cast<Record *>(n->user_data);
    return nullptr;
}

void follow_for_record(uint32_t event, const char *key, uint64_t key_len, const uint8_t *value,
                       uint64_t value_len, uint64_t, void *user_data) {
    Record *r = static_cast<Record *>(user_data);
    switch (event) {
        case vorda::BYTEMAP_EVENT_UPDATE:
        case vorda::BYTEMAP_EVENT_INSERT: {
            const auto address = reinterpret_cast<uintptr_t>(r->store_object);
            const bool stored = r->store_object && key_len == r->store_len && value_len == sizeof address &&
                                std::memcmp(value, &address, sizeof address) == 0 &&
                                std::memcmp(key, r->store_key, key_len) == 0;
            // A new key copy holds nothing yet: an insert that stores no object has nothing to drop.
            const bool fresh = event == vorda::BYTEMAP_EVENT_INSERT;
            if (!stored && fresh) break;
            if (const slotwell_ex_entry *e = entry_of(r->map, key, value))
                r->set(e, stored ? r->store_object : nullptr, fresh);
            if (stored) r->store_object = nullptr;
            break;
        }
        case vorda::BYTEMAP_EVENT_DELETE:
            r->popped(key, key_len);
            break;
        case vorda::BYTEMAP_EVENT_REHASH:
            r->rehashed();
            break;
        case vorda::BYTEMAP_EVENT_CLEAR:
            r->forget_all();
            break;
        case vorda::BYTEMAP_EVENT_DESTROY:
            r->forget_all();
            delete r;  // the core frees the node
            break;
        default:
            break;
    }
}

// The map's record, made (with its node) when the map has none; NULL with MemoryError.
Record *ensure_record(slotwell_ex_header *map) {
    if (Record *r = record_of(map)) return r;
    Record *r = new (std::nothrow) Record{};
    callback_node *node = nullptr;
    if (!r || register_view(map, follow_for_record, r, &node) != 0) {
        delete r;
        PyErr_NoMemory();
        return nullptr;
    }
    r->map = map;
    r->salt = map->salt;
    return r;
}

}  // namespace

ObjectStore::ObjectStore(slotwell_ex_header *map, const char *key, uint64_t len, PyObject *object)
    : record_(map && object ? ensure_record(map) : nullptr), ok_(!map || !object || record_) {
    if (Record *r = static_cast<Record *>(record_)) {
        r->store_key = key;
        r->store_len = len;
        r->store_object = object;
    }
}

// Inside the write's SyncScope no map is freed (release_map waits for settle()), so the record
// made or found for the store is still the map's.
ObjectStore::~ObjectStore() {
    if (Record *r = static_cast<Record *>(record_)) r->store_object = nullptr;
}

PyObject *kept_object(const slotwell_ex_header *map, uintptr_t address) {
    const Record *r = record_of(map);
    if (!r || !address) return nullptr;
    // A view told of a store before the record itself reads the object being stored.
    if (r->store_object && reinterpret_cast<uintptr_t>(r->store_object) == address) return r->store_object;
    const KeptItem *k = r->kept(address);
    return k ? k->object() : nullptr;
}

int copy_objects(const slotwell_ex_header *source, slotwell_ex_header *copy) {
    const Record *from = record_of(source);
    if (!from || from->keys.size() == 0) return 0;
    Record *to = ensure_record(copy);
    if (!to) return -1;
    from->keys.each([&](const KeyItem &k) {
        const uint8_t *value = nullptr;
        uint64_t value_len = 0;
        const KeptItem *kept = from->kept(k.address);
        if (kept &&
            vorda::slotwell_ex_get_ptr(copy, k.key_copy, k.key_len, &value, &value_len) == vorda::BYTEMAP_OK)
            if (const slotwell_ex_entry *e = entry_of(copy, nullptr, value)) to->set(e, kept->object());
    });
    return 0;
}

int visit_objects(const slotwell_ex_header *map, visitproc visit, void *arg) {
    if (const Record *r = record_of(map)) {
        int rc = 0;
        r->objects.each([&](const KeptItem &k) {
            if (rc == 0) rc = visit(k.object(), arg);
        });
        return rc;
    }
    return 0;
}

void forget_objects(const slotwell_ex_header *map) {
    if (Record *r = record_of(map)) r->forget_all();
}

// ---------------------------------------------------------------------------------------------
// Callback nodes

callback_node *find_callback(const slotwell_ex_header *map, vorda::slotwell_ex_callback fn,
                             const void *user_data) {
    if (vorda::c_shm_unreadable(map)) [[unlikely]]
        return nullptr;
    for (callback_node *n = map->callbacks; n; n = n->next) {
        if (n->fn == reinterpret_cast<void *>(fn) && n->user_data == user_data) return n;
    }
    return nullptr;
}

}  // namespace registry
}  // namespace slotwell
