// The registry (see registry.h): callback nodes, postponed releases and the kept objects.
#include "vorda/bytemap/slotwell/registry.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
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

SyncScope::SyncScope(const slotwell_ex_header *map, const char *refusal)
    : map_(map), refusal_(refusal), outer_(innermost) {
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

int refuse_walked(const slotwell_ex_header *map) {
    for (const SyncScope *s = innermost; s; s = s->outer_) {
        if (map && s->map_ == map) {
            PyErr_SetString(PyExc_RuntimeError, s->refusal_);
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

int refuse_busy(const slotwell_ex_header *map) {
    if (refuse_walked(map) < 0) return -1;
    if (map && inherited(map)) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError, MAP_INHERITED);
        return -1;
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
// Kept objects (see registry.h)

namespace {

struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

struct Record {
    struct Kept {
        PyObject *object;
        uint64_t keys;
    };
    const slotwell_ex_header *map;
    std::unordered_map<std::string, uintptr_t, KeyHash, std::equal_to<>> entries;
    std::unordered_map<uintptr_t, Kept> objects;
    // The object-aware store under way: its key and object (borrowed; the writer holds it).
    std::string_view store_key;
    PyObject *store_object = nullptr;

    // One key fewer holds address; the last one lets go of the object.
    void drop(uintptr_t address) {
        auto kept = objects.find(address);
        if (kept == objects.end() || --kept->second.keys > 0) return;
        PyObject *object = kept->second.object;
        objects.erase(kept);
        release_later(object);
    }

    // One key more holds object's address. false when there is no memory for it.
    bool add(PyObject *object) {
        try {
            auto [kept, fresh] = objects.try_emplace(reinterpret_cast<uintptr_t>(object), Kept{object, 0});
            if (fresh) Py_INCREF(object);
            ++kept->second.keys;
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }

    // key now holds object's address, or (object NULL) a word that is no object: what it held
    // before is dropped. Without memory the object is not kept: its word then reads as no object
    // at all, never as a dead one.
    void set(std::string_view key, PyObject *object) {
        const auto address = reinterpret_cast<uintptr_t>(object);
        auto entry = entries.find(key);
        if (entry != entries.end()) {
            const uintptr_t old = entry->second;
            if (object && old == address) return;  // the same object again
            if (object && add(object)) {
                entry->second = address;
            } else {
                entries.erase(entry);
            }
            drop(old);
            return;
        }
        if (!object || !add(object)) return;
        try {
            entries.emplace(std::string(key), address);
        } catch (const std::bad_alloc &) {
            drop(address);
        }
    }

    void forget_all() {
        entries.clear();
        auto dropped = std::move(objects);
        objects.clear();
        for (auto &[address, kept] : dropped) release_later(kept.object);
    }
};

// Never destroyed: a map may still be freed, and its record looked up, after static destructors
// have begun to run at exit.
using Records = std::unordered_map<const slotwell_ex_header *, Record *>;
Records &records = *new Records;

Record *record_of(const slotwell_ex_header *map) {
    if (records.empty()) return nullptr;  // no object stored anywhere: every lookup is this cheap
    auto found = records.find(map);
    return found == records.end() ? nullptr : found->second;
}

void follow_for_record(uint32_t event, const char *key, uint64_t key_len, const uint8_t *value, uint64_t value_len,
                       uint64_t, void *user_data) {
    Record *r = static_cast<Record *>(user_data);
    switch (event) {
    case vorda::BYTEMAP_EVENT_UPDATE:
    case vorda::BYTEMAP_EVENT_INSERT: {
        const std::string_view k(key, key_len);
        const auto address = reinterpret_cast<uintptr_t>(r->store_object);
        const bool stored = r->store_object && k == r->store_key && value_len == sizeof address &&
                            std::memcmp(value, &address, sizeof address) == 0;
        r->set(k, stored ? r->store_object : nullptr);
        if (stored) r->store_object = nullptr;
        break;
    }
    case vorda::BYTEMAP_EVENT_DELETE:
        r->set(std::string_view(key, key_len), nullptr);
        break;
    case vorda::BYTEMAP_EVENT_CLEAR:
        r->forget_all();
        break;
    case vorda::BYTEMAP_EVENT_DESTROY:
        r->forget_all();
        records.erase(r->map);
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
    try {
        records.emplace(map, r);
    } catch (const std::bad_alloc &) {
        unregister_view(map, &node);
        delete r;
        PyErr_NoMemory();
        return nullptr;
    }
    return r;
}

}  // namespace

ObjectStore::ObjectStore(slotwell_ex_header *map, const char *key, uint64_t len, PyObject *object)
    : map_(map), record_(map && object ? ensure_record(map) : nullptr), ok_(!map || !object || record_) {
    if (Record *r = static_cast<Record *>(record_)) {
        r->store_key = std::string_view(key, len);
        r->store_object = object;
    }
}

// The record may have gone with its map during the write (a destroy from a callback): only a
// record still registered is touched.
ObjectStore::~ObjectStore() {
    if (Record *r = record_of(map_); r && r == record_) r->store_object = nullptr;
}

PyObject *kept_object(const slotwell_ex_header *map, uintptr_t address) {
    const Record *r = record_of(map);
    if (!r) return nullptr;
    // A view told of a store before the record itself reads the object being stored.
    if (r->store_object && reinterpret_cast<uintptr_t>(r->store_object) == address) return r->store_object;
    auto kept = r->objects.find(address);
    return kept == r->objects.end() ? nullptr : kept->second.object;
}

int copy_objects(const slotwell_ex_header *source, slotwell_ex_header *copy) {
    const Record *from = record_of(source);
    if (!from || from->entries.empty()) return 0;
    Record *to = ensure_record(copy);
    if (!to) return -1;
    for (const auto &[key, address] : from->entries) {
        auto kept = from->objects.find(address);
        if (kept != from->objects.end()) to->set(key, kept->second.object);
    }
    return 0;
}

int visit_objects(const slotwell_ex_header *map, visitproc visit, void *arg) {
    if (const Record *r = record_of(map))
        for (const auto &[address, kept] : r->objects) Py_VISIT(kept.object);
    return 0;
}

void forget_objects(const slotwell_ex_header *map) {
    if (Record *r = record_of(map)) r->forget_all();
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
