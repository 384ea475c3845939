// The registry of vorda.bytemap.slotwell: who follows a map, how a map is changed and released
// safely while its change callbacks run, and the objects kept alive for the addresses a map holds.
// Every class family uses it; it uses none of them.
//
// Following. Every follower of a map (a bound view, a borrowing plain map, a suspended generator)
// registers one calloc'd callback_node on the map and hears every change through it. A follower
// and its map part in two ways: the follower goes first (its node leaves the list), or the map is
// freed first (the destroy event reaches the follower, and the map frees the node).
//
// Re-entrancy. Python code can run inside a change callback (a finaliser of a value the callback
// drops, the unraisable hook), and that code could free a callback node or a whole map that the
// core is still walking. So while any callback or any notifying write is on the stack (a
// SyncScope), unregistration only disarms a node (fn = NULL: the core skips it) and the free of
// an owned map is postponed; both are completed, and the dropped values released, once the stack
// is clear (settle()). Nothing that the core may still read is therefore released under it. For
// the same reason no map may change while its own callbacks run (refuse_busy): the core hands
// the callbacks still to come its own key copies and slots.
#pragma once

#include "vorda/bytemap/slotwell/slotwell.h"

#include <cstdint>

namespace slotwell {
namespace registry {

using vorda::callback_node;
using vorda::slotwell_ex_header;

inline constexpr char MAP_BUSY[] = "the map cannot change while its change callbacks run";

// Marks a callback, or a notifying write or walk, on `map` (may be NULL) for its lifetime (see
// the file comment). The scopes form a stack on the C++ stack itself, so making one never fails.
class SyncScope {
public:
    explicit SyncScope(const slotwell_ex_header *map);
    ~SyncScope();
    SyncScope(const SyncScope &) = delete;
    SyncScope &operator=(const SyncScope &) = delete;

private:
    friend int refuse_busy(const slotwell_ex_header *map);
    const slotwell_ex_header *map_;
    SyncScope *outer_;
};

// A map whose events are being delivered, or that is being walked, must not change under the
// walk. RuntimeError and -1 when map is such a map, else 0.
int refuse_busy(const slotwell_ex_header *map);

// Appends a node {fn, user_data, itself} at the tail of map's callbacks; 0, or -7 when calloc fails.
int register_view(slotwell_ex_header *map, vorda::slotwell_ex_callback fn, void *user_data,
                  callback_node **handle);
// Takes the node *handle out of map's list (or disarms it while callbacks run); clears *handle.
void unregister_view(slotwell_ex_header *map, callback_node **handle);
// The first live node of map with this fn and user_data, or NULL.
callback_node *find_callback(const slotwell_ex_header *map, vorda::slotwell_ex_callback fn,
                             const void *user_data);
// slotwell_ex_free now, or once no callback is on the stack; the map's kept objects go now.
void release_map(slotwell_ex_header *map);

// BoundByteMap's keep-alive of the objects whose addresses a map holds.
int keep_object(const slotwell_ex_header *map, PyObject *object);  // 0, or -1 with MemoryError
void drop_object(const slotwell_ex_header *map, uintptr_t address);
void forget_objects(const slotwell_ex_header *map);
PyObject *kept_object(const slotwell_ex_header *map, uintptr_t address);  // borrowed or NULL
int visit_objects(const slotwell_ex_header *map, visitproc visit, void *arg);

// Holds a reference that a callback dropped until no callback is on the stack; steals it.
void release_later(PyObject *owned);
// Completes the postponed work when nothing is on the stack; call after a notifying write.
void settle();

}  // namespace registry

// What write_map returns for a refused change, with the RuntimeError set; no core status is
// positive, so the status raisers can leave it as it is.
inline constexpr int REFUSED_WHILE_NOTIFIED = 1;

// Runs change(), which makes one change of map through the core and returns its status: refused
// while map's callbacks run (registry::refuse_busy), under a SyncScope, so that what the
// callbacks drop is held until the core's walk is over, and then registry::settle(), which
// releases it before the write returns. change() copies out what it reads of the map: the
// releases may run code that changes or frees it.
template <class Change>
int write_map(vorda::slotwell_ex_header *map, Change &&change) {
    if (registry::refuse_busy(map) < 0) return REFUSED_WHILE_NOTIFIED;
    int status;
    {
        registry::SyncScope scope(map);
        status = change();
    }
    registry::settle();
    return status;
}

}  // namespace slotwell
