// The registry of vorda.bytemap.slotwell: who follows a map, how a map is changed and released
// safely while its change callbacks run, and the objects kept alive for the addresses a map holds.
// Every class family uses it; it uses none of them.
//
// Following. Every bound view of a map registers one calloc'd callback_node on the map and hears
// every change through it. A view and its map part in two ways: the view goes first (its node
// leaves the list), or the map is freed first (the destroy event reaches the view, and the map
// frees the node). What needs no event of its own (a borrowing plain map, a suspended generator,
// the record of kept objects) follows through the map's own node instead (see "The map's own
// node" below), so that a write pays for its views alone.
//
// Re-entrancy. Python code can run inside a change callback (a finaliser of a value the callback
// drops, the unraisable hook), and that code could free a callback node or a whole map that the
// core is still walking. So while any callback or any notifying write is on the stack (a
// SyncScope), unregistration only disarms a node (fn = NULL: the core skips it) and the free of
// an owned map is postponed; both are completed, and the dropped values released, once the stack
// is clear (settle()). Nothing that the core may still read is therefore released under it. For
// the same reason no map may change while its own callbacks run (refuse_busy): the core hands
// the callbacks still to come its own key copies and slots.
//
// The map decides. A view's dict or set is a cache that mirrors its map; it never decides a
// write. Every write of a view class (bound_views.h: write_given_key) runs in two steps under one
// scope: first the step on the view's own container with the caller's key, which runs the key's
// Python code (__hash__, __eq__) and may let other threads run; then, with no Python code between
// may_change's answer and it, the map step, which reads what the map holds for the key and changes
// the map in one go. The outcome is the map step's: pop returns what the map removed, a
// setdefault's winner is the value the map already holds (else the default goes in), a set's pop
// takes the map's oldest element, an add of an element the map holds leaves it alone. What the
// call returns is the view's own object when its container held the very entry the map acted on
// (a writer gets back what it gave), else the map's value (for object views, the object the map's
// record keeps). The container then mirrors what the map did: the step did so already unless
// another thread changed the map while the key's code ran, in which case the step runs once more,
// and if that run is disturbed too, the container is read again from the map as a whole, which
// runs no key's code. So a write runs its key's code at most twice, and no writer waits for
// another writer's key code (a key whose code waits for another thread's write cannot deadlock).
// Forks and rebinds read the map, never another view's container, and a rebind reads its new map
// whole before it leaves the old one.
//
// Threads. The Python code inside a scope lets other threads run, under the GIL too: each one
// meets its own scopes only. Every thread has a stack of its own (thread-local; the scopes live
// on that thread's C stack, so they open and close in order), and so:
//   - a refusal concerns only a change that the thread whose callback runs makes of that map;
//   - what a thread postpones waits for that thread's stack to clear, then runs in the next
//     settle() of any thread whose own stack is clear (or in the interpreter's pending call);
//   - a change, a free or a node's unlinking of a map that another thread walks right now (its
//     callback runs Python code) would pull the walk's slots from under it: the free and the
//     unlinking are postponed, and the change waits (the GIL released) until that walk is over;
//     a map that a thread waits to change is not freed meanwhile.
//     Were the walker itself waiting for a walk of this thread, directly or through others, the
//     two would wait for good: that one change is refused with MAP_BUSY instead. A callback that
//     blocks until another thread's change of its own map has gone through waits for good, as a
//     thread that waits for a lock it holds.
//   - that wait is asked for after the last Python code of the write (a view's own store runs the
//     key's __hash__ and __eq__, and they let a walk begin), with nothing between the answer and
//     the change; Python code run by the wait itself makes the write ask again (may_change);
//   - a write of another thread may go through completely while that Python code runs, its
//     callbacks over before the write asks, so there is no walk to wait for: every change that
//     may_change lets go ahead is counted against the other threads' scopes that store a key of
//     the same map, and a write whose scope was counted against runs its step again, once (see
//     "The map decides");
//   - a wait goes in short slices: the main thread runs its signal handlers between them (one
//     that raises ends the write, unchanged), and once the interpreter ends no walk ever ends,
//     so the wait is refused then. What the waits use lives as long as the process.
// The threads whose stack is open are listed (scopes::listed) so that the last point can look at
// their stacks; a thread with no open scope is not listed and leaves nothing behind when it ends.
// In a child forked from a threaded process only the forking thread's stack stays listed.
//
// The free-threaded build. The module needs the GIL, so the interpreter enables it on import and
// everything above holds as it is. Where the GIL is forced off, two threads run callbacks at
// once: each thread's stack and its postponed releases are still its own, so neither its
// refusals nor its releases depend on what another thread's callbacks do, and the shared parts
// (the list of threads with their stacks, the queue of releases that may run, the waits) change
// only under one lock, which a scope takes as it opens and closes. The core itself takes no
// lock, so two threads that write one map at the same moment corrupt it whatever the scopes do:
// calls on one map must then be serialised by the caller, as the core requires.
//
// Maps a forked child could not copy. A child that inherited a map in shared memory and could not
// copy it (no memory or no descriptor left, or it came too late for its parent) keeps the range
// with no access, so that any read faults. An object's map field (objects.h: MapField) therefore
// gives its map only through header_of, which refuses such a map with its RuntimeError, and every
// change asks may_change, which refuses it as well.
#pragma once

#include "vorda/bytemap/slotwell/module_state.h"
#include "vorda/bytemap/slotwell/status.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace slotwell {
namespace registry {

using vorda::callback_node;
using vorda::slotwell_ex_header;

inline constexpr char MAP_BUSY[] = "the map cannot change while its change callbacks run";
// A view stores a key its caller gave in its own container before it writes the map, and that
// store runs the key's __hash__ and __eq__: a change of the map made then would leave the view
// holding what no other view heard of.
inline constexpr char KEY_BEING_STORED[] =
    "the map cannot change while one of its views stores a key (the key's __hash__ or __eq__ runs)";
inline constexpr char MAP_INHERITED[] =
    "the map lies in shared memory that this process inherited through fork: only the process "
    "that made it may change it";
inline constexpr char MAP_NOT_COPIED[] =
    "the map lies in shared memory that this process inherited through fork and could not copy "
    "(%s): it cannot be used here";

class SyncScope;

// The scopes of every thread (see the file comment), read inline on every write.
namespace scopes {
// The calling thread's part; zero until the thread opens its first scope.
struct Thread {
    SyncScope *innermost;                   // NULL when none of this thread's scopes is open
    Thread *prev, *next;                    // in `listed` while innermost is not NULL
    const slotwell_ex_header *waiting_for;  // the map whose walk by another thread this one waits out
    void *postponed;                        // its queue of what it released under its scopes, or NULL
    bool queued;                            // that queue holds something
};
extern constinit thread_local Thread self __attribute__((tls_model("initial-exec")));
extern Thread *listed;  // the threads with an open scope
// A closing scope has more to do than unlink: a thread postponed releases, waits out a walk, or a
// postponed free waits for a walk to end.
extern bool attention;
extern std::atomic<bool> ready;  // releases that may run once the running thread's stack is clear
void settle_queued();
// What a scope of the calling thread has to do after it closed when `attention` or its queue
// asks for it.
void after_close(bool outermost);

// Held while the shared parts change. The GIL serialises them, unless the free-threaded build
// runs with it off.
#ifdef Py_GIL_DISABLED
extern PyMutex shared_lock;
struct Guard {
    Guard() { PyMutex_Lock(&shared_lock); }
    ~Guard() { PyMutex_Unlock(&shared_lock); }
};
#else
struct Guard {
    Guard() {}
    ~Guard() {}
};
#endif
}  // namespace scopes

// Marks a callback, or a notifying write or walk, on `map` (may be NULL) for its lifetime (see
// the file comment); a change of map meanwhile by the same thread is refused with `refusal`. The
// scopes form a stack per thread on its C++ stack itself, so making one never fails. A write by a
// plain map ends with no view's settle() after it, so the thread's last scope to close asks the
// interpreter to settle once it runs Python code again: by then the core's walk has ended.
class SyncScope {
  public:
    explicit SyncScope(const slotwell_ex_header *map, const char *refusal = MAP_BUSY)
        : map_(map), refusal_(refusal), changed_(false) {
        scopes::Guard guard;
        scopes::Thread &t = scopes::self;
        outer_ = t.innermost;
        if (!outer_) {
            t.prev = nullptr;
            t.next = scopes::listed;
            if (t.next) t.next->prev = &t;
            scopes::listed = &t;
        }
        t.innermost = this;
    }
    ~SyncScope() {
        bool more;
        {
            scopes::Guard guard;
            scopes::Thread &t = scopes::self;
            t.innermost = outer_;
            if (!outer_) {
                if (t.prev)
                    t.prev->next = t.next;
                else
                    scopes::listed = t.next;
                if (t.next) t.next->prev = t.prev;
            }
            more = scopes::attention || (!outer_ && t.queued);
        }
        if (more) scopes::after_close(!outer_);
    }
    SyncScope(const SyncScope &) = delete;
    SyncScope &operator=(const SyncScope &) = delete;

    const slotwell_ex_header *map() const { return map_; }
    // The scope marks map from now on, and no change of it is counted yet: for a view that Python
    // code inside the scope rebound to another map.
    void follow(const slotwell_ex_header *map) {
        scopes::Guard guard;
        map_ = map;
        changed_.store(false, std::memory_order_relaxed);
    }

  private:
    friend struct ScopeAccess;
    const slotwell_ex_header *map_;
    const char *refusal_;
    SyncScope *outer_;
    // Set by another thread's change of map_ while this scope stores a key (KEY_BEING_STORED):
    // what the store read or did may be out of date (may_change, changed_meanwhile).
    std::atomic<bool> changed_;
};

// A map whose events are being delivered, or that is being walked, must not change under the
// walk; nor may a map in shared memory that this process inherited through fork. RuntimeError
// and -1 when map is such a map, else 0. A walk of the map by another thread is waited out first
// (the GIL released, signal handlers run); the map stays allocated meanwhile. A signal handler's
// exception ends the wait with -1, and so does the interpreter's end (a walker never ends then).
int refuse_busy(const slotwell_ex_header *map);
// The last look before a change of map, by a write that has run all its Python code under the
// calling thread's scope `own` (which is not counted against it; may be NULL): 0 when the change
// may go ahead now, with nothing that can release the GIL before it; -1 with an exception as
// refuse_busy; 1 after a wait for another thread's walk, during which Python code may have run,
// or when another thread changed map while `own` stored a key (its Python code let that thread
// run): the write runs its steps again and asks again. An answer 0 counts the change that follows
// against every other thread's scope that stores a key of map.
int may_change(const slotwell_ex_header *map, SyncScope *own);
// Whether another thread changed own's map since own opened, followed a map or was last asked
// here; the count starts again. For a step that reads the map and then runs the key's Python code.
bool changed_meanwhile(SyncScope *own);
// What header_of and address_of alone open of a MapField (objects.h).
struct FieldAccess {
    static slotwell_ex_header *map(const MapField &field) { return field.map_; }
};
// RuntimeError (MAP_NOT_COPIED with the reason) for map; -1.
[[gnu::cold]] int refuse_not_copied(const slotwell_ex_header *map);

// The one way to the map of an object's field for what reads the map: 0 with *map the map (NULL
// when the object is unbound), or -1 with RuntimeError (MAP_NOT_COPIED with its reason) when the
// map lies in memory that this process inherited through fork and could not copy, where nothing
// may be read.
inline int header_of(const MapField &field, slotwell_ex_header **map) {
    slotwell_ex_header *const held = FieldAccess::map(field);
    if (vorda::c_shm_unreadable(held)) [[unlikely]] {
        *map = nullptr;
        return refuse_not_copied(held);
    }
    *map = held;
    return 0;
}
// The field's address alone, for what reads nothing there itself: the registry's own calls,
// which leave such a map alone (may_change and refuse_busy refuse it, the releases,
// unregister_view and the record skip it), a scope's map, a repr's address. Its
// caller reads the map only once may_change has let that very map change (write_map and the
// views' own writes).
inline slotwell_ex_header *address_of(const MapField &field) { return FieldAccess::map(field); }

// The walk half of refuse_busy alone, for the calling thread's own scopes: what a release of the
// map must wait for.
int refuse_walked(const slotwell_ex_header *map);
// refuse_walked without counting the calling thread's scope own.
int refuse_walked_beside(const slotwell_ex_header *map, const SyncScope *own);

// Appends a node {fn, user_data, itself} at the tail of map's callbacks; 0, or -7 when calloc fails.
int register_view(slotwell_ex_header *map, vorda::slotwell_ex_callback fn, void *user_data,
                  callback_node **handle);
// Takes the node *handle out of map's list (or disarms it while callbacks run); clears *handle.
void unregister_view(slotwell_ex_header *map, callback_node **handle);
// slotwell_ex_free now, or once no callback is on the stack.
void release_map(slotwell_ex_header *map);

// ---------------------------------------------------------------------------------------------
// The map's own node (followers.cpp)
//
// A borrowing plain map needs to hear only that its map is freed; a suspended walk, only what
// leaves its place in the insertion list with nothing to follow (a rebuilt table, a clear, a pop
// of the entry it yielded last, a freed map); the record of kept objects, every event. A node of
// their own on the map's list would make every write visit every one of them. They share one node
// instead, the map's own, which the registry keeps first on the list (views are appended after
// it), so a write visits it once whatever their number, the record is found in one link, and a
// borrower or a walk comes and goes in constant time:
//
//     borrowers:  a flat set of the borrowing objects; the destroy event unbinds each
//     changes:    a count of what a walk must learn, bumped by a rebuild, a clear and an insert
//                 into an entry some walk holds; each kind remembers the count it last bumped
//     held:       entry -> (walks that yielded it last, the count at its last reuse)
//     record:     the kept objects' record, told every event first (record.cpp)
//
// A walk keeps the count it saw at its last step, and at its next step compares: nothing is
// visited per write on its behalf. A pop of its entry zeroes that entry (the walk reads it as
// unused), and reusing the slot is an insert the held set sees. The node's state outlives the map
// while walks still hold it: they then read that the map is gone.
struct MapSide;

// The record of map (record.cpp's), or NULL when it has none or cannot be read.
void *record_of_map(const slotwell_ex_header *map);
// Makes record the map's record, told every event first through events(..., record); -1 without
// memory (and nothing changed).
int attach_record(slotwell_ex_header *map, void *record, vorda::slotwell_ex_callback events);

// borrower follows map until unfollow_borrowed, or until the map is freed, which sets its header
// to NULL. -1 without memory.
int follow_borrowed(slotwell_ex_header *map, ByteMapBaseObject *borrower);
void unfollow_borrowed(const slotwell_ex_header *map, ByteMapBaseObject *borrower);

// A suspended walk of a map's insertion list, as its generator keeps it.
struct Walk {
    MapSide *side;  // held; NULL before walk_start and after walk_stop
    uint64_t seen;  // the side's count at the walk's last step
};
// What a walk may do at its next step from the entry it holds.
enum class WalkNow { GOES_ON, CLEARED, STALE };
// Starts following map, holding no entry yet; -1 without memory.
int walk_start(slotwell_ex_header *map, Walk &walk);
// What a walk that holds `held` (yielded at its last step) may do now.
WalkNow walk_check(const Walk &walk, const vorda::slotwell_ex_entry *held);
// The walk yielded `to`: it holds that in place of `from` (NULL: none), as the map stands now.
void walk_move(Walk &walk, const vorda::slotwell_ex_entry *from, const vorda::slotwell_ex_entry *to);
// The walk ends; it held `held` (or NULL).
void walk_stop(Walk &walk, const vorda::slotwell_ex_entry *held);

// ---------------------------------------------------------------------------------------------
// Kept objects
//
// A map holds bare 8-byte words, and a word cannot tell whether the object at its address is
// alive. So every map in which an object-aware class (ByteMap, BoundByteMap) stored an object has
// one record here, shared by every wrapper and view of the map:
//
//     keys:     the map's key copy -> the address an object-aware store put under that key
//     objects:  address -> (one reference to the object, number of keys that hold it)
//
// Both are flat open-addressing tables; the keys are filed under the hash the map keeps in each
// entry, so the record never hashes key bytes on a store. A map that never held an object has
// no record and pays nothing for it.
//
// The record follows the map through the map's own node (above), told first, so it hears every
// class's writes and is found in one link: an insert or update
// of a key drops what the key held (and keeps the new object when the write is an object-aware
// store), a pop drops it, a clear drops everything, and the destroy event drops everything and
// ends the record. An address is read back as an object only while
// the record holds that object, so no word is ever dereferenced without a live object behind it;
// a word that a bytes class wrote is refused.
//
// The record holds references, so the collector must see them: the map's owner visits its map's
// objects (visit_objects) and lets go of them when it is cleared (forget_objects).

// Keeps `object` for the entry that the one core write made inside this scope stores under key
// with object's address, on top of dropping what the key held before. Make it inside the write's
// SyncScope (write_map's), which keeps the map and so its record from being freed under it.
// Making one creates the map's record when it has none; ok() is false, with MemoryError set,
// when that fails. A NULL object (a write that stores no object) makes a scope that does nothing.
class ObjectStore {
  public:
    ObjectStore(slotwell_ex_header *map, const char *key, uint64_t len, PyObject *object);
    ~ObjectStore();
    ObjectStore(const ObjectStore &) = delete;
    ObjectStore &operator=(const ObjectStore &) = delete;
    bool ok() const { return ok_; }

  private:
    void *record_;
    bool ok_;
};

// The object kept for map at address (borrowed), or NULL: none, or the word is not an address
// that an object-aware class stored.
PyObject *kept_object(const slotwell_ex_header *map, uintptr_t address);
// copy's entries are those of source, in the same words (a clone): copy keeps what source keeps.
// 0, or -1 with MemoryError.
int copy_objects(const slotwell_ex_header *source, slotwell_ex_header *copy);
int visit_objects(const slotwell_ex_header *map, visitproc visit, void *arg);
void forget_objects(const slotwell_ex_header *map);

// Holds a reference that a callback dropped until no callback is on the calling thread's stack;
// steals it.
void release_later(PyObject *owned);
// Completes the postponed work that may run when nothing is on the calling thread's stack; call
// after a notifying write.
inline void settle() {
    if (!scopes::self.innermost && scopes::ready.load(std::memory_order_relaxed)) scopes::settle_queued();
}

}  // namespace registry

// Runs change(map), which makes one change of map through the core and returns its status, or
// returns ALREADY_RAISED (status.h) when the change is refused as registry::refuse_busy refuses
// it. field is the object's own, not a copy of it: a wait for another thread's walk runs signal
// handlers, which may free or rebind the object's map, so the field is read again after every
// wait and the map it then names is asked again; change() gets the map last asked. change() runs
// under a SyncScope, so that what the callbacks drop is held until the core's walk is over, and
// then registry::settle() releases it before the write returns. change() copies out what it
// reads of the map: the releases may run code that changes or frees it. errno is left as
// change() left it, starting from 0, so that a failed allocation's reason reaches the status
// raisers.
template <class Change>
int write_map(const MapField &field, Change &&change) {
    int asked;
    while ((asked = registry::may_change(registry::address_of(field), nullptr)) > 0) {
    }
    if (asked < 0) return ALREADY_RAISED;
    int status;
    int err;
    {
        vorda::slotwell_ex_header *map = registry::address_of(field);  // asked just now
        registry::SyncScope scope(map);
        errno = 0;
        status = change(map);
        err = errno;
    }
    registry::settle();
    errno = err;
    return status;
}
// A copy of the field (a call's result) would not be read again.
template <class Change>
int write_map(MapField &&field, Change &&change) = delete;

}  // namespace slotwell
