// The record of the objects that maps keep: for every map in which an object-aware class stored
// an object, which key holds which address and one reference per object held (the contract is in
// registry.h, under "Kept objects").
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "vorda/bytemap/slotwell/registry.h"
#include "vorda/flat_set.h"

namespace slotwell {
namespace registry {

namespace {

using vorda::slotwell_ex_entry;

// The records' arrays live in heap pages of their own, which stay mapped: a record that grows
// and is dropped over and over (a map filled and freed) reuses its arrays' blocks, where the C
// library would hand the pages of each large array back and fault them in again at the next.
// Made once, at the first record, and kept for the process. An atomic rather than a
// function-local static: a static's once-guard, taken by another thread at a fork, would stay taken
// in the child for ever. Of two threads that make it at once, the later lets its own go.
std::atomic<vorda::heap_allocator *> made_heap{nullptr};

vorda::heap_allocator *array_heap() {
    vorda::heap_allocator *heap = made_heap.load(std::memory_order_acquire);
    if (heap != nullptr) return heap;
    vorda::heap_allocator *mine = vorda::c_heap_allocator_new();
    if (mine == nullptr) return nullptr;
    if (made_heap.compare_exchange_strong(heap, mine, std::memory_order_acq_rel)) return mine;
    vorda::c_heap_allocator_free(mine);
    return heap;
}

void *array_new(size_t count, size_t size) {
    vorda::heap_allocator *heap = array_heap();
    if (!heap || count > SIZE_MAX / size) return nullptr;
    return vorda::c_heap_alloc(heap, count * size, &heap->lock);
}

void array_free(void *array) {
    if (!array) return;
    vorda::heap_allocator *heap = array_heap();
    vorda::c_heap_block_free(heap, static_cast<vorda::block_header *>(array) - 1, &heap->lock);
}

// The records' sets take their arrays from that heap.
struct RecordArrays {
    static void *allocate(size_t count, size_t size) { return array_new(count, size); }
    static void release(void *array) { array_free(array); }
};
template <class Item>
using FlatSet = vorda::FlatSet<Item, RecordArrays>;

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

    // The slots that the store of object under key will read, fetched ahead so that their
    // misses overlap with the map's own write (and with one another) instead of following it.
    void prefetch_for_store(const char *key, uint64_t len, PyObject *object) const {
        uint64_t hash = 0;
        if (objects.prefetch(reinterpret_cast<uintptr_t>(object), vorda::BYTEMAP_PREFETCH_FROM_BYTES) &&
            vorda::slotwell_hash(map, key, len, &hash) == vorda::BYTEMAP_OK)
            keys.prefetch(hash, vorda::BYTEMAP_PREFETCH_FROM_BYTES);
    }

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

    // The key with these bytes has just been popped. Its key copy is still allocated while the
    // DELETE event is delivered, as every other key copy that an item names: the item is the one
    // of its hash whose key copy holds these bytes.
    void popped(const char *key, uint64_t key_len) {
        uint64_t hash = 0;
        if (keys.size() == 0 || vorda::slotwell_hash(map, key, key_len, &hash) != vorda::BYTEMAP_OK) return;
        KeyItem *item = keys.find(hash, [&](const KeyItem &k) {
            return k.hash == hash && k.key_len == key_len && std::memcmp(k.key_copy, key, key_len) == 0;
        });
        if (item) forget_key(item);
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

// The map's record, found in one link (the map's own node). A map that cannot be read has none
// to be found: what was kept for it stays referenced.
Record *record_of(const slotwell_ex_header *map) { return static_cast<Record *>(record_of_map(map)); }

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
            // The entry whose value and key copy the event hands over; none for an event that
            // came from elsewhere.
            const slotwell_ex_entry *e = vorda::slotwell_ex_entry_of(r->map, value);
            if (e && e->key == key) r->set(e, stored ? r->store_object : nullptr, fresh);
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
            delete r;  // the core frees the map's node
            break;
        default:
            break;
    }
}

// The map's record, made when the map has none; NULL with MemoryError.
Record *ensure_record(slotwell_ex_header *map) {
    if (Record *r = record_of(map)) return r;
    Record *r = new (std::nothrow) Record{};
    if (!r || attach_record(map, r, follow_for_record) != 0) {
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
        r->prefetch_for_store(key, len, object);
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
    // Sized first, so that the copy's sets fill without growing step by step.
    if (!to->keys.reserve(from->keys.size()) || !to->objects.reserve(from->objects.size())) {
        PyErr_NoMemory();
        return -1;
    }
    from->keys.each([&](const KeyItem &k) {
        const KeptItem *kept = from->kept(k.address);
        if (const slotwell_ex_entry *e =
                kept ? vorda::slotwell_ex_find(copy, k.key_copy, k.key_len) : nullptr)
            to->set(e, kept->object());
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

}  // namespace registry
}  // namespace slotwell
