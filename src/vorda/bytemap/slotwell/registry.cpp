// The registry (see registry.h): callback nodes, postponed releases and the kept objects.
#include "vorda/bytemap/slotwell/registry.h"

#include <cstdlib>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace slotwell {
namespace registry {

// ---------------------------------------------------------------------------------------------
// Registration and the postponed releases

namespace {

int sync_depth = 0;                               // SyncScopes on the stack
SyncScope *innermost = nullptr;
std::vector<slotwell_ex_header *> maps_to_free;   // owned maps whose owner left mid-callback
std::vector<PyObject *> objects_to_release;       // values dropped by callbacks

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

}  // namespace

SyncScope::SyncScope(const slotwell_ex_header *map) : map_(map), outer_(innermost) {
    innermost = this;
    ++sync_depth;
}

namespace {

bool settle_scheduled = false;

int settle_pending(void *) {
    settle_scheduled = false;
    settle();
    return 0;
}

}  // namespace

// A write by a plain map ends with no view's settle() after it, so the last scope to close asks
// the interpreter to settle once it runs Python code again: by then the core's walk has ended.
SyncScope::~SyncScope() {
    innermost = outer_;
    --sync_depth;
    if (sync_depth == 0 && !settle_scheduled && (!maps_to_free.empty() || !objects_to_release.empty()))
        settle_scheduled = Py_AddPendingCall(settle_pending, nullptr) == 0;
}

int refuse_busy(const slotwell_ex_header *map) {
    for (const SyncScope *s = innermost; s; s = s->outer_) {
        if (map && s->map_ == map) {
            PyErr_SetString(PyExc_RuntimeError, MAP_BUSY);
            return -1;
        }
    }
    return 0;
}

int register_view(slotwell_ex_header *map, vorda::slotwell_ex_callback fn, void *view,
                  callback_node **handle) {
    if (sync_depth == 0) prune(map);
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
    for (callback_node **link = &map->callbacks; *link; link = &(*link)->next) {
        callback_node *node = *link;
        if (node->handle != mine) continue;
        if (sync_depth > 0) {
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
    forget_objects(map);
    try {
        maps_to_free.push_back(map);
    } catch (const std::bad_alloc &) {
        return;  // it may not be freed under a walk, and cannot be queued: it stays allocated
    }
    settle();
}

void release_later(PyObject *owned) {
    if (!owned) return;
    if (sync_depth > 0) {
        try {
            objects_to_release.push_back(owned);
        } catch (const std::bad_alloc &) {
            // It may not be released under a walk, and cannot be queued: it stays alive.
        }
        return;
    }
    PyObject *pending = PyErr_GetRaisedException();
    Py_DECREF(owned);
    PyErr_SetRaisedException(pending);
}

void settle() {
    if (sync_depth > 0) return;
    // Freeing a map and releasing values run callbacks and Python code, which may queue more.
    while (!maps_to_free.empty() || !objects_to_release.empty()) {
        if (!maps_to_free.empty()) {
            slotwell_ex_header *map = maps_to_free.back();
            maps_to_free.pop_back();
            SyncScope scope(map);
            vorda::slotwell_ex_free(map);
            continue;
        }
        PyObject *pending = PyErr_GetRaisedException();
        PyObject *owned = objects_to_release.back();
        objects_to_release.pop_back();
        Py_DECREF(owned);
        PyErr_SetRaisedException(pending);
    }
}

// ---------------------------------------------------------------------------------------------
// BoundByteMap's keep-alive. The map stores bare addresses, so the objects behind them are held
// here, per map and per address, with the number of entries that hold that address as far as the
// BoundByteMap views saw it written and removed. A read accepts only an address held for its
// map, so no address is ever dereferenced without a live object behind it. Writes by views of
// another form, which overwrite addresses unseen, leave the object held until the map is cleared
// or destroyed. The owner view visits its map's objects for the collector, so an object that
// refers back to the view does not keep the pair alive forever.

namespace {

struct Kept {
    PyObject *object;
    uint64_t entries;
};
std::unordered_map<const slotwell_ex_header *, std::unordered_map<uintptr_t, Kept>> kept;

}  // namespace

int keep_object(const slotwell_ex_header *map, PyObject *object) {
    try {
        Kept &k = kept[map][reinterpret_cast<uintptr_t>(object)];
        if (!k.object) k.object = Py_NewRef(object);
        ++k.entries;
        return 0;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return -1;
    }
}

void drop_object(const slotwell_ex_header *map, uintptr_t address) {
    auto per_map = kept.find(map);
    if (per_map == kept.end()) return;
    auto found = per_map->second.find(address);
    if (found == per_map->second.end() || --found->second.entries > 0) return;
    PyObject *object = found->second.object;
    per_map->second.erase(found);
    release_later(object);
}

void forget_objects(const slotwell_ex_header *map) {
    auto per_map = kept.find(map);
    if (per_map == kept.end()) return;
    auto objects = std::move(per_map->second);
    kept.erase(per_map);
    for (auto &[address, k] : objects) release_later(k.object);
}

PyObject *kept_object(const slotwell_ex_header *map, uintptr_t address) {
    auto per_map = kept.find(map);
    if (per_map == kept.end()) return nullptr;
    auto found = per_map->second.find(address);
    return found == per_map->second.end() ? nullptr : found->second.object;
}

int visit_objects(const slotwell_ex_header *map, visitproc visit, void *arg) {
    if (auto per_map = kept.find(map); per_map != kept.end())
        for (auto &[address, k] : per_map->second) Py_VISIT(k.object);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Callback nodes

callback_node *find_callback(const slotwell_ex_header *map, vorda::slotwell_ex_callback fn,
                             const void *user_data) {
    for (callback_node *n = map->callbacks; n; n = n->next) {
        if (n->fn == reinterpret_cast<void *>(fn) && n->user_data == user_data) return n;
    }
    return nullptr;
}

}  // namespace registry
}  // namespace slotwell
