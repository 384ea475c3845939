// Bound views: dict and set subclasses whose contents mirror one byte map.
//
//     class _BoundByteMapBase(dict):            # the dict is a cache; the map is the truth
//         def setdefault(self, py_key, default=NO_DEFAULT): ...
//         def pop(self, py_key, default=NO_DEFAULT): ...
//         def update(self, *args, **kwargs): ...
//         def clear(self): ...                  # clears the map, so every view empties
//         def sync(self, py_key): ...           # re-reads one key from the map
//         def fork(self): ...                   # a new follower of the same map
//         def rebind(self, src): ...            # follow the map of a plain map or a view
//         def __setitem__(self, key, value): ...  # this dict first, the map second
//     class BoundByteMapEx(_BoundByteMapBase):       # bytes values, at most slot_capacity long
//         def __init__(self, slot_capacity=0, *args, **kwargs): ...
//     class BoundByteMapExDouble(_BoundByteMapBase):  # float values as 8-byte doubles; .ws
//     class BoundByteMap(_BoundByteMapBase):          # any object, stored as its address
//
//     class BoundByteSet(set):                  # elements are the map's keys, each valued 1
//         def add(self, py_key): ...   def discard(self, py_key): ...   def remove(self, py_key): ...
//         def pop(self): ...   def update(self, *args): ...   def clear(self): ...
//         def fork(self): ...   def rebind(self, src): ...
//
// Every view registers itself with the registry (registry.h) as a follower of its map, and so
// hears every change; the registry also holds what a view's callback drops until the core's walk
// is over, and refuses a change of a map while that map's callbacks run.
#pragma once

#include "vorda/bytemap/slotwell/plain_maps.h"
#include "vorda/bytemap/slotwell/registry.h"

#include <cstdint>
#include <utility>

namespace slotwell {

using vorda::callback_node;
using vorda::slotwell_ex_header;

extern PyTypeObject BoundByteMapBaseType;
extern PyTypeObject BoundByteMapExType;
extern PyTypeObject BoundByteMapExDoubleType;
extern PyTypeObject BoundByteMapType;
extern PyTypeObject BoundByteSetType;

// What the exec step does for each view class (module_state.h).
ClassSteps bound_byte_map_base_steps();
ClassSteps bound_byte_map_ex_steps();
ClassSteps bound_byte_map_ex_double_steps();
ClassSteps bound_byte_map_steps();
ClassSteps bound_byte_set_steps();

// ---------------------------------------------------------------------------------------------
// What the dict views and the set view share (bound_views.cpp).

namespace bound {

// Every text the bound views show to Python code, with those of shared_text (status.h).
namespace messages {
using namespace shared_text;
inline constexpr char REGISTER_FAILED[] = "Failed to register callback for %U, error code %d";
// REGISTER_FAILED's notes, by what was missing.
inline constexpr char NOTE_NO_MAP_MADE[] =
    "the view could not make a map of its own: the memory it asked for could not be had (its "
    "__cause__ says why; inside AP_SHARED without a shared-memory context, that is why sharegate "
    "has none). Make the view outside AP_SHARED, or once memory or /dev/shm has room again";
inline constexpr char NOTE_SOURCE_UNBOUND[] =
    "the source follows no map: the owner of its map (the object whose constructor made it) is "
    "gone and freed it, or it never had one. Bind to a view or plain map whose owner is alive";
inline constexpr char ALREADY_BOUND[] = "%U already bound";
inline constexpr char INVALID_KEY[] = "Invalid key %S";
inline constexpr char SET_FULL[] = "Set is full";
inline constexpr char ADD_FAILED[] = "Failed to add to %U, err code: %d";
inline constexpr char DISCARD_FAILED[] = "Failed to discard from %U, err code: %d";
inline constexpr char POP_EMPTY_SET[] = "pop from an empty set";
inline constexpr char REBIND_SOURCE[] = "src must be a ByteMap or BoundByteMap variant";
inline constexpr char SET_REBIND_SOURCE[] = "src must be a ByteMap, BoundByteMap or BoundByteSet variant";
inline constexpr char NO_ATTRIBUTE_ITEMS[] = "'NoneType' object has no attribute '%.30s'";
inline constexpr char CANNOT_CONVERT[] = "%.1sCannot convert %.200s to %.200s";
inline constexpr char FLOAT_NON_FLOAT[] = "__float__ returned non-float (type %.200s)";
inline constexpr char SET_PICKLING[] = "self.header cannot be converted to a Python object for pickling";
inline constexpr char MAP_SYNC_CONTEXT[] = "vorda.bytemap.slotwell._BoundByteMapBase.c_sync";
inline constexpr char SET_SYNC_CONTEXT[] = "vorda.bytemap.slotwell.BoundByteSet.c_sync";
// A value can be read back only in the form its view writes: exactly 8 bytes.
inline constexpr char VALUE_WIDTH[] = "stored value is %llu bytes long, %s needs 8";
// The map holds addresses only; an address that no view keeps alive is never dereferenced.
inline constexpr char UNKNOWN_OBJECT[] = "stored address 0x%llx is not an object kept for this map";
inline constexpr char REPR_BOUND[] = "<%U %s>";
inline constexpr char SET_REPR_NO_ELEMENTS[] = "%U{}";  // unbound, whatever the set holds
inline constexpr char SET_REPR[] = "%U{%U}";            // fewer than 6 elements
inline constexpr char SET_REPR_CUT[] = "%U{%U...}";     // the first five of 6 or more
inline constexpr char SET_REPR_SEPARATOR[] = ", ";
}  // namespace messages

// The key rules of every view: str (UTF-8, the interpreter's cached form) or bytes, in place.
const char *key_bytes(PyObject *key, uint64_t *len);
PyObject *decode_key(const char *key, uint64_t len);

// The key that the view's own container files a write under: every view holds one entry per map
// key, under the str that every other view decodes it to, so a bytes key is decoded (its
// UnicodeDecodeError raised before anything changes); any other key as it is. New reference, or
// NULL with an exception.
template <class View>
PyObject *entry_key(View *self, PyObject *key, const char *kb, uint64_t len) {
    if (!PyBytes_Check(key)) [[likely]]
        return Py_NewRef(key);
    return self->bound.table->c_deserialize_key(self, kb, len);
}

// entry_key for a removal. No view's container takes a key that is not UTF-8, so a bytes key of
// that kind names no entry of it: NULL with no exception set (the key leaves the map alone). NULL
// with an exception for any other failure.
template <class View>
PyObject *removal_key(View *self, PyObject *key, const char *kb, uint64_t len) {
    PyObject *entry = entry_key(self, key, kb, len);
    if (!entry && PyBytes_Check(key) && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
    return entry;
}

// The name of view's type as the views' messages show it. New reference.
PyObject *type_name(PyObject *view);
// RuntimeError "Failed to register callback for <type name>, error code <rc>".
void raise_register_failed(PyObject *view, int rc, const char *note = nullptr);
void raise_already_bound(PyObject *view);
void raise_invalid_key(PyObject *key);
// Reports the pending exception through the unraisable hook (sys.unraisablehook) with context,
// and clears it.
void report_unraisable(const char *context);

// "<Name 0xaddr>" or "<Name Unbound>".
PyObject *repr_prefix(PyObject *view, const slotwell_ex_header *header);

// The header of rebind's source: a plain map, a dict view or (accept_sets) a set view, tested in
// that order; anything else is refused with the family's TypeError. 0, or -1 with an exception.
int source_header(PyObject *src, bool accept_sets, slotwell_ex_header **out);

// dict(*args, **kwargs) / set(*args) from a native method's vectorcall arguments after self.
PyObject *call_with_rest(PyObject *callable, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// A view of `type` made by its allocation alone: unbound, with its class's table.
PyObject *allocate_view(PyTypeObject *type);

// None, or NULL when rc reports a raised error.
PyObject *none_or_null(int rc);

template <int N>
int bind_method_args(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                     PyObject *(&values)[N]) {
    return pyrt::bind_function_args(func, args, nargs, kwnames, values);
}

// ---------------------------------------------------------------------------------------------
// The lifecycle both families share. View is BoundByteMapBaseObject or BoundByteSetObject: a
// container part, then BoundFields whose table starts its view slots with c_sync and c_bind.

inline PyObject *object_of(void *view) { return static_cast<PyObject *>(view); }

// Out of the map's callback list; a map this view owns is freed (now, or once callbacks settle).
template <class View>
void leave_map(View *self) {
    auto &b = self->bound;
    if (b.header && b.callback_handle)
        registry::unregister_view(registry::address_of(b.header), &b.callback_handle);
    b.callback_handle = nullptr;
    slotwell_ex_header *owned = b.owns_header ? registry::address_of(b.header) : nullptr;
    b.header = nullptr;
    b.owns_header = 0;
    registry::release_map(owned);
}

// Creates, owns and registers a new map (64 slots, AP_DEFAULT_ALLOCATOR as it is now).
template <class View>
int own_new_map(View *self, size_t slot_capacity) {
    auto &b = self->bound;
    errno = 0;
    slotwell_ex_header *made =
        vorda::slotwell_ex_new(vorda::DEFAULT_BYTEMAP_CAPACITY, slot_capacity, default_schematic());
    const int err = made ? 0 : creation_errno(errno);
    b.header = made;
    b.seq_id = vorda::slotwell_gen_seq_id(reinterpret_cast<uintptr_t>(self));
    int rc = made ? registry::register_view(made, b.table->c_sync, self, &b.callback_handle)
                  : vorda::BYTEMAP_ERR_INVALID_ARGS;
    if (rc == 0) {
        b.owns_header = 1;
        return 0;
    }
    b.header = nullptr;
    registry::release_map(made);
    b.owns_header = 0;
    raise_register_failed(object_of(self), rc, made ? nullptr : messages::NOTE_NO_MAP_MADE);
    attach_errno_cause(err);  // no map to register: why it could not be made
    return -1;
}

// Binding's last steps: the container becomes the map's contents, in insertion order, each entry
// through store(self, entry), whose failure ends the walk. The dropped contents are released after
// the walk: their finalisers may write or free the map.
template <class View>
int refill(View *self, PyObject *(*copy)(PyObject *), int (*clear)(PyObject *),
           int (*store)(View *, const vorda::slotwell_ex_entry *)) {
    int rc = 0;
    slotwell_ex_header *map;
    if (registry::header_of(self->bound.header, &map) < 0) return -1;
    {
        registry::SyncScope scope(map);
        registry::release_later(copy(object_of(self)));
        PyErr_Clear();
        if (clear(object_of(self)) < 0) return -1;
        for (const vorda::slotwell_ex_entry *e = map->head; e; e = e->next) {
            if (store(self, e) < 0) {
                rc = -1;
                break;
            }
        }
    }
    registry::settle();
    return rc;
}

// c_bind: a follower of header, whose container fill(self) then reads from the map.
template <class View>
int bind_view(View *self, slotwell_ex_header *header, int (*fill)(View *)) {
    auto &b = self->bound;
    if (b.header) {
        raise_already_bound(object_of(self));
        return -1;
    }
    int rc = header ? registry::register_view(header, b.table->c_sync, self, &b.callback_handle)
                    : vorda::BYTEMAP_ERR_INVALID_ARGS;
    if (rc != 0) {
        raise_register_failed(object_of(self), rc, header ? nullptr : messages::NOTE_SOURCE_UNBOUND);
        return -1;
    }
    b.header = header;
    b.owns_header = 0;
    // A view made without its initialiser has sequence id 0, the origin of every ByteMap write: it
    // takes one of its own, or it would skip all of those as echoes of its own writes.
    if (!b.seq_id) b.seq_id = vorda::slotwell_gen_seq_id(reinterpret_cast<uintptr_t>(self));
    return fill(self);
}

// Python code that ran during a step with a key (the key's __eq__, a finaliser) may have rebound
// the view to another map, after which the step went on with what it had read from `from`: the
// container is then read again from the map the view follows now. 0, or -1 with an exception.
template <class View>
int refill_if_moved(View *self, const slotwell_ex_header *from, int (*fill)(View *)) {
    const slotwell_ex_header *now = registry::address_of(self->bound.header);
    return now && now != from ? fill(self) : 0;
}

// c_rebind. The new map's whole contents are read first (probe(self, map): every key and value
// converted as the view would hold it, nothing changed); a map the view cannot read is refused
// with that error and the view keeps its map, its container and its forks. The map already bound
// is kept, with its ownership: leaving it first would free an owned map and bind to freed memory.
// The container is read again from the map.
template <class View>
int rebind_view(View *self, slotwell_ex_header *header, int (*fill)(View *),
                int (*probe)(View *, const slotwell_ex_header *)) {
    if (header && probe(self, header) < 0) return -1;
    if (header && self->bound.header == header) return fill(self);
    leave_map(self);
    return self->bound.table->c_bind(self, header);
}

// Table slots that both families fill alike.
template <class View, int (*Fill)(View *)>
int bind_slot(View *self, slotwell_ex_header *header) {
    return bind_view(self, header, Fill);
}
template <class View, int (*Fill)(View *), int (*Probe)(View *, const slotwell_ex_header *)>
int rebind_slot(View *self, slotwell_ex_header *header) {
    return rebind_view(self, header, Fill, Probe);
}
template <class View>
const char *serialize_key_slot(View *, PyObject *key, uint64_t *len) {
    return key_bytes(key, len);
}
template <class View>
PyObject *deserialize_key_slot(View *, const char *key, uint64_t len) {
    return decode_key(key, len);
}

// Sets those slots in a family's table, whose own slots its initialiser has set already.
template <class View, int (*Fill)(View *), int (*Probe)(View *, const slotwell_ex_header *), class Table>
void set_shared_slots(Table &table) {
    table.c_bind = bind_slot<View, Fill>;
    table.c_rebind = rebind_slot<View, Fill, Probe>;
    table.c_serialize_key = serialize_key_slot<View>;
    table.c_deserialize_key = deserialize_key_slot<View>;
}

// The change callback of every view (its table's c_sync), with on_entry(self) for an insert, an
// update or a delete that another view wrote. Python code may run inside it, so the view is held
// for the call, an exception pending before it is kept aside, and any error is reported as
// unraisable under context. On destroy the map frees this view's node right after the event: the
// view keeps nothing of the map. Destroy and clear empty the container; what it held is released
// once the core is done (copy takes it out, clear empties the container). Python code inside the
// call may rebind the view: it then ends holding what the map it follows now holds (fill).
template <class View, class OnEntry>
void deliver_event(void *user_data, uint32_t event, uint64_t origin, const char *context,
                   PyObject *(*copy)(PyObject *), int (*clear)(PyObject *), int (*fill)(View *),
                   OnEntry &&on_entry) {
    PyObject *op = static_cast<PyObject *>(user_data);
    View *self = reinterpret_cast<View *>(op);
    auto &b = self->bound;
    // The writer's own event, every write's first one for a view: nothing to do, and it is told
    // before anything else is set up.
    if (origin == b.seq_id && (event == vorda::BYTEMAP_EVENT_UPDATE || event == vorda::BYTEMAP_EVENT_INSERT ||
                               event == vorda::BYTEMAP_EVENT_DELETE))
        return;
    const slotwell_ex_header *from = registry::address_of(b.header);
    registry::SyncScope scope(from);
    PyObject *pending = PyErr_GetRaisedException();
    Py_INCREF(op);
    int rc = 0;
    switch (event) {
        case vorda::BYTEMAP_EVENT_UPDATE:
        case vorda::BYTEMAP_EVENT_INSERT:
        case vorda::BYTEMAP_EVENT_DELETE:
            if (origin != b.seq_id) rc = on_entry(self);
            break;
        case vorda::BYTEMAP_EVENT_DESTROY:
            b.header = nullptr;
            b.callback_handle = nullptr;
            b.owns_header = 0;
            [[fallthrough]];
        case vorda::BYTEMAP_EVENT_CLEAR: {
            PyObject *held = copy(op);
            if (!held) PyErr_Clear();
            registry::release_later(held);
            rc = clear(op);
            break;
        }
        default:
            break;
    }
    // The store may have put the old map's entry into a view that now follows another map.
    if (rc == 0 && event != vorda::BYTEMAP_EVENT_DESTROY) rc = refill_if_moved(self, from, fill);
    if (rc < 0) report_unraisable(context);
    Py_DECREF(op);
    PyErr_SetRaisedException(pending);
}

// How often a step with a key that the caller gave runs its key's Python code at most: once, and
// once more when that code let another thread change the map or rebind the view meanwhile.
inline constexpr int KEY_RUNS = 2;

// The last resort of a step whose key's code was disturbed on its last run: the whole container
// is read again from the map, which runs none of it (the map's keys are plain str). A key the
// container cannot take is reported as the callbacks report it. context: the family's c_sync one.
template <class View>
void reread_all(View *self, int (*fill)(View *), const char *context) {
    if (self->bound.header && fill(self) < 0) report_unraisable(context);
}

// A step that brings the view's own container in line with what it reads of the map, with a key
// that the caller gave: step(map) reads the map the view follows now and stores in the container
// (0, or -1 with an exception). The key's __hash__ and __eq__ run under a scope that refuses any
// change of the map by this thread, since a change then would reach the other views but not this
// one; they also let other threads run, whose changes of the map after the read would be missed,
// and they may rebind the view: the step then runs again, at most KEY_RUNS times in all, and when
// its last run was disturbed too the container is read again from the map as a whole (fill). What
// the step drops through release_later is released after it.
template <class View, class Step>
int read_given_key(View *self, Step &&step, int (*fill)(View *), const char *context) {
    int rc;
    bool disturbed = false;
    {
        registry::SyncScope storing(registry::address_of(self->bound.header), registry::KEY_BEING_STORED);
        for (int run = 1;; ++run) {
            slotwell_ex_header *map;
            rc = registry::header_of(self->bound.header, &map);
            if (rc < 0) break;
            rc = step(map);
            if (rc < 0) break;
            slotwell_ex_header *now = registry::address_of(self->bound.header);
            const bool moved = now != storing.map();
            if (moved) storing.follow(now);
            if (!moved && !registry::changed_meanwhile(&storing)) break;
            if (run == KEY_RUNS) {
                disturbed = true;
                break;
            }
        }
    }
    registry::settle();
    if (disturbed) reread_all(self, fill, context);
    return rc;
}

// Before write_given_key for a write of key: the container's step meets the cache miss of its own
// table, and the map's home slot of key comes into the cache meanwhile. Called once the map was
// asked (refuse_busy). In the free-threaded build another thread may rebuild the table while the
// header is read outside the write's lock, so nothing is fetched ahead there. 0, or -1 with the
// RuntimeError of a map that cannot be read.
template <class View>
inline int prefetch_map_slot(const View *self, const char *key, uint64_t len) {
#ifndef Py_GIL_DISABLED
    slotwell_ex_header *map;
    if (registry::header_of(self->bound.header, &map) < 0) return -1;
    vorda::slotwell_ex_prefetch(map, key, len);
#else
    (void)self, (void)key, (void)len;
#endif
    return 0;
}

// How a write with a key that the caller gave went (write_given_key).
enum class GivenKeyWrite {
    UNCHANGED,  // the container's step raised on its first run; nothing changed
    FAILED,     // an exception is set, and the container may hold what the map does not: a later
                // run of the step raised, or the map was refused
    WRITTEN,    // the map step ran; its own status tells how the map took it
};

// A write with a key that the caller gave: step() on the view's own container, then map_step(map)
// on the map the view follows, which decides the write's outcome (registry.h: the map decides).
// One scope lasts over both steps: it refuses any other change of the map by this thread, and it
// holds what the steps release until both are done, since a finaliser run between them could
// write the same key through this view, after its container step and before its map step. The
// step runs Python code (the key's __hash__ and __eq__), which lets other threads run and may
// rebind the view. So the map is asked whether it may change (registry::may_change) after the
// step, with nothing between that answer and map_step. The step runs again, once, when another
// thread changed the map while it ran (a write that went through completely meanwhile included),
// after a wait for another thread's walk (which runs Python code too), and when the view follows
// another map than the one it began on; when its second run is disturbed as well, map_step goes
// ahead all the same and the container is then read again from the map as a whole (fill), which
// runs no key's code: so the key's code runs at most KEY_RUNS times, and no thread waits for
// another. step() answers 0, or -1 with an exception. The caller has asked the first map already
// (registry::refuse_busy), so that a write refused from the start changes nothing.
template <class View, class Step, class MapStep>
GivenKeyWrite write_given_key(View *self, Step &&step, MapStep &&map_step, int (*fill)(View *),
                              const char *context) {
    GivenKeyWrite outcome = GivenKeyWrite::UNCHANGED;
    bool disturbed = false;
    {
        registry::SyncScope storing(registry::address_of(self->bound.header), registry::KEY_BEING_STORED);
        for (int run = 0;;) {
            if (!disturbed) {
                if (step() < 0) {
                    if (run > 0) outcome = GivenKeyWrite::FAILED;
                    break;
                }
                ++run;
            }
            slotwell_ex_header *map = registry::address_of(self->bound.header);  // asked just below
            if (map != storing.map()) {
                storing.follow(map);
                disturbed = disturbed || run == KEY_RUNS;
                continue;
            }
            const int asked = registry::may_change(map, &storing);
            if (asked > 0) {
                disturbed = disturbed || run == KEY_RUNS;
                continue;
            }
            if (asked < 0) {
                outcome = GivenKeyWrite::FAILED;
                break;
            }
            registry::SyncScope scope(map);
            map_step(map);
            outcome = GivenKeyWrite::WRITTEN;
            break;
        }
    }
    registry::settle();
    if (disturbed && outcome == GivenKeyWrite::WRITTEN) reread_all(self, fill, context);
    return outcome;
}

// Brings the writer's entry of a write that did not go through in line with the map again:
// sync() reads it back with the caller's key (0, or -1 with an exception). The key's Python code
// may raise there as it did in the write; the whole container is then read again from the map
// (fill), which runs none of it, and sync()'s exception stays set. 0, or -1.
template <class View, class Sync>
int resync(View *self, Sync &&sync, int (*fill)(View *)) {
    if (sync() == 0) return 0;
    if (self->bound.header) {
        PyObject *error = PyErr_GetRaisedException();
        if (fill(self) < 0) PyErr_Clear();  // a key that cannot be read: the first error is the one raised
        PyErr_SetRaisedException(error);
    }
    return -1;
}

// resync() with the pending exception kept aside; that exception is raised again after, unless
// resync() raised one of its own. -1.
template <class View, class Sync>
int resync_then_raise(View *self, Sync &&sync, int (*fill)(View *)) {
    PyObject *error = PyErr_GetRaisedException();
    if (resync(self, sync, fill) < 0) {
        Py_XDECREF(error);
        return -1;
    }
    PyErr_SetRaisedException(error);
    return -1;
}

// The collector's view of a view: its container, and, when it owns its map, the objects kept for
// that map (registry.h), which the map holds on the owner's behalf.
template <class View, PyTypeObject *Container>
int traverse_view(PyObject *op, visitproc visit, void *arg) {
    const auto &b = reinterpret_cast<View *>(op)->bound;
    if (int rc = b.owns_header ? registry::visit_objects(registry::address_of(b.header), visit, arg) : 0)
        return rc;
    return Container->tp_traverse(op, visit, arg);
}

template <class View, PyTypeObject *Container>
int clear_view(PyObject *op) {
    const auto &b = reinterpret_cast<View *>(op)->bound;
    if (b.owns_header) registry::forget_objects(registry::address_of(b.header));
    return Container->tp_clear(op);
}

// tp_dealloc of every view: out of its map first, then the container's own deallocation.
template <class View, PyTypeObject *Container>
void dealloc_view(PyObject *op) {
    PyObject_GC_UnTrack(op);
    PyObject *pending = PyErr_GetRaisedException();
    leave_map(reinterpret_cast<View *>(op));
    PyErr_SetRaisedException(pending);
    Container->tp_dealloc(op);
}

// tp_init of every view. A view initialised again reads its arguments first, as
// Container(*args, **kwargs), and converts every item as its write will convert it
// (convert(self, contents, slot capacity): 0, or -1 with the write's own error); a failure there
// changes nothing, so the view keeps its map, its container and its forks. Then the view leaves
// its old map (whose registration names it) for a new one (own(self, slot capacity)); a view
// initialised the first time makes its map first, so a map that cannot be made is the error it
// raises whatever its arguments. What its container held gives way to the new map's contents
// (fill), super(defining, self).__init__() runs, and the items are written through the table's
// c_update.
template <class View, PyTypeObject *Container>
int init_view(View *self, PyTypeObject *defining, size_t slot_capacity, int (*own)(View *, size_t),
              int (*convert)(View *, PyObject *, size_t), int (*fill)(View *), PyObject *args,
              PyObject *kwargs) {
    auto read = [&] {
        return pyrt::Ref(PyObject_Call(reinterpret_cast<PyObject *>(Container), args, kwargs));
    };
    pyrt::Ref contents;
    if (self->bound.header) {
        contents = read();
        if (!contents || convert(self, contents.get(), slot_capacity) < 0) return -1;
    }
    leave_map(self);
    if (own(self, slot_capacity) < 0) return -1;
    if (!contents && !(contents = read())) return -1;
    const Py_ssize_t held =
        Container == &PyDict_Type ? PyDict_GET_SIZE(object_of(self)) : PySet_GET_SIZE(object_of(self));
    if (held > 0 && fill(self) < 0) return -1;
    pyrt::Ref parent(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type),
                                                  reinterpret_cast<PyObject *>(defining), object_of(self),
                                                  nullptr));
    pyrt::Ref done(parent ? PyObject_CallMethod(parent.get(), "__init__", nullptr) : nullptr);
    if (!done) return -1;
    if (PyObject_Size(contents.get()) == 0) return 0;
    return self->bound.table->c_update(self, contents.get());
}

// Python-level methods that both families have alike.
template <class View>
PyObject *clear_method(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    if (bind_method_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    View *self = reinterpret_cast<View *>(args[0]);
    return none_or_null(self->bound.table->c_clear(self));
}

template <class View, PyObject *(*Fork)(View *)>
PyObject *fork_method(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    if (bind_method_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    return Fork(reinterpret_cast<View *>(args[0]));
}

template <class View, bool AcceptSets>
PyObject *rebind_method(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    if (bind_method_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    View *self = reinterpret_cast<View *>(args[0]);
    slotwell_ex_header *header = nullptr;
    if (source_header(v[0], AcceptSets, &header) < 0) return nullptr;
    return none_or_null(self->bound.table->c_rebind(self, header));
}

// c_clear: the map's clear event empties every view, this one included; unbound, nothing.
template <class View>
int clear_map(View *self) {
    if (!self->bound.header) return 0;
    auto clear = [](slotwell_ex_header *map) {
        vorda::slotwell_ex_clear(map);
        return vorda::BYTEMAP_OK;
    };
    return write_map(self->bound.header, clear) == ALREADY_RAISED ? -1 : 0;
}

// c_from_header: a new view of exactly type on header. Binding makes a follower; a caller that
// hands the map over says so with owner 1, and the view then frees it.
template <class View>
PyObject *wrap_header(PyTypeObject *type, slotwell_ex_header *header, int owner) {
    pyrt::Ref view(allocate_view(type));
    if (!view) return nullptr;
    View *self = reinterpret_cast<View *>(view.get());
    self->bound.owns_header = owner;
    self->bound.seq_id = vorda::slotwell_gen_seq_id(reinterpret_cast<uintptr_t>(self));
    if (self->bound.table->c_bind(self, header) < 0) return nullptr;
    self->bound.owns_header = owner ? 1 : 0;
    return view.release();
}

// The first steps of fork: type(self).__new__(type(self)), which must be a `base`, registered
// with fn as a follower of self's map. The caller fills its container.
template <class View>
PyObject *new_fork(View *self, PyTypeObject *base, const char *base_name, vorda::slotwell_ex_callback fn) {
    pyrt::Ref cls(PyObject_GetAttrString(object_of(self), "__class__"));
    pyrt::Ref made(cls ? PyObject_CallMethod(cls.get(), "__new__", "O", cls.get()) : nullptr);
    if (!made) return nullptr;
    if (!PyObject_TypeCheck(made.get(), base)) {
        PyErr_Format(PyExc_TypeError, messages::CANNOT_CONVERT, "", Py_TYPE(made.get())->tp_name, base_name);
        return nullptr;
    }
    View *fresh = reinterpret_cast<View *>(made.get());
    if (fresh->bound.header) leave_map(fresh);  // a __new__ of a subclass may have bound it
    fresh->bound.seq_id = vorda::slotwell_gen_seq_id(reinterpret_cast<uintptr_t>(fresh));
    slotwell_ex_header *map;
    if (registry::header_of(self->bound.header, &map) < 0) return nullptr;
    int rc = map ? registry::register_view(map, fn, fresh, &fresh->bound.callback_handle)
                 : vorda::BYTEMAP_ERR_INVALID_ARGS;
    if (rc != 0) {
        raise_register_failed(object_of(self), rc, map ? nullptr : messages::NOTE_SOURCE_UNBOUND);
        return nullptr;
    }
    fresh->bound.header = map;
    fresh->bound.owns_header = 0;
    return made.release();
}

}  // namespace bound
}  // namespace slotwell
