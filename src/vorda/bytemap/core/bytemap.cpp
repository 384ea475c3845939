// The byte map's routines; the format, the slot states and the contracts are in bytemap.h.
#include "vorda/bytemap/core/bytemap.h"

// The system's XXH3, compiled inline: a lookup is short enough that the call and the length
// dispatch of the shared library would be a large share of it.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/windows.h"

namespace vorda {
namespace {

inline slotwell_ex_entry *entry_at(uint8_t *p) { return reinterpret_cast<slotwell_ex_entry *>(p); }
inline uint8_t *bytes_of(slotwell_ex_entry *e) { return reinterpret_cast<uint8_t *>(e); }

// key_len 0 names a NUL-terminated key.
inline uint64_t resolve_len(const char *key, uint64_t key_len) {
    return key_len ? key_len : std::strlen(key);
}

[[gnu::always_inline]] inline uint64_t key_hash(uint64_t salt, const char *key, uint64_t len) {
    return salt ? XXH3_64bits_withSeed(key, len, salt) : XXH3_64bits(key, len);
}

// The home slot is the exact remainder. Growth from 16 or 64 keeps capacities powers of two, where
// the remainder is a mask; other capacities (only an explicit rehash makes them) pay the division.
inline uint64_t home_slot(uint64_t hash, uint64_t capacity) {
    if ((capacity & (capacity - 1)) == 0) [[likely]]
        return hash & (capacity - 1);
    return hash % capacity;
}

inline uint64_t load64(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load32(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Equality of n bytes with word loads that stay inside both buffers (the last word overlaps the
// one before it); typical keys are a few words long and a library call would dominate.
inline bool bytes_equal(const char *a, const char *b, uint64_t n) {
    if (n >= 8) {
        if (n > 32) return std::memcmp(a, b, n) == 0;
        for (uint64_t i = 0; i + 8 < n; i += 8)
            if (load64(a + i) != load64(b + i)) return false;
        return load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    for (uint64_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

inline bool key_equals(const slotwell_ex_entry *e, const char *key, uint64_t len) {
    return e->key_len == len && bytes_equal(e->key, key, len);
}

inline void notify(uint32_t event, const slotwell_ex_header *map, const char *key, uint64_t key_len,
                   const uint8_t *value, uint64_t value_len, uint64_t origin) {
    if (map->callbacks) slotwell_ex_notify(event, map, key, key_len, value, value_len, origin);
}

void *alloc_from(uint64_t len, allocator_protocol *handle) {
    ap_backend backend{};
    if (handle) {
        // A back end the handle names but lacks is refused, never replaced by calloc.
        if ((handle->with_shm && !handle->shm_ctx) ||
            (!handle->with_shm && handle->with_freelist && !handle->heap)) {
            errno = EINVAL;
            return nullptr;
        }
        backend.with_lock = handle->with_lock;
        if (handle->with_shm) {
            backend.shm_ctx = handle->shm_ctx;
            backend.shm_root = handle->shm_root;
        } else if (handle->with_freelist) {
            backend.heap = handle->heap;
        }
    }
    allocator_protocol *header = c_ap_header_new(len, backend);
    if (!header) return nullptr;
    header->ref_count = 1;
    if (handle && handle->callbacks) c_ap_notify(handle, AP_EVENT_ALLOC, c_ap_payload(handle));
    return c_ap_payload(header);
}

// A live entry holds key when its stored hash, its length and its bytes agree. The hash (in the
// slot, next to `used`) goes first: every other live entry on the probe path is then passed over
// without reading its key copy, a cache miss of its own. An equal key always has the equal hash,
// since every entry keeps the hash it was filed under (a new salt files every entry again).
inline bool holds_key(const slotwell_ex_entry *e, uint64_t hash, const char *key, uint64_t len) {
    return e->hash == hash && key_equals(e, key, len);
}

// The live entry holding key, or NULL. A never-used slot ends the chain; tombstones do not.
// Inlined into each lookup: at 1e3 keys the call and its spills are a large share of a get.
[[gnu::always_inline]] inline slotwell_ex_entry *find_live(const slotwell_ex_header *map, const char *key,
                                                           uint64_t len) {
    const uint64_t hash = key_hash(map->salt, key, len);
    const uint64_t stride = map->slot_size;
    uint8_t *base = bytes_of(map->table);
    uint8_t *end = map->table_end;
    uint8_t *home = base + home_slot(hash, map->capacity) * stride;
    uint8_t *p = home;
    do {
        slotwell_ex_entry *e = entry_at(p);
        if (e->used) {
            if (holds_key(e, hash, key, len)) return e;
        } else if (!e->deleted) {
            return nullptr;
        }
        p += stride;
        if (p == end) p = base;
    } while (p != home);
    return nullptr;
}

// The checks of the lookups and pop, then the search. A NULL table (a freed or half-made map) is
// refused with the NULL map. The entry goes to *found and the resolved key length to *len.
[[gnu::always_inline]] inline int lookup(const slotwell_ex_header *map, const char *key, uint64_t key_len,
                                         slotwell_ex_entry **found, uint64_t *len) {
    if (!map || !map->table || !key) [[unlikely]]
        return BYTEMAP_ERR_INVALID_ARGS;
    *len = resolve_len(key, key_len);
    if (!*len) [[unlikely]]
        return BYTEMAP_ERR_INVALID_KEY;
    *found = find_live(map, key, *len);
    return *found ? BYTEMAP_OK : BYTEMAP_ERR_NOT_FOUND;
}

// The capacity a growth goes to: doubled, capped at MAX_BYTEMAP_CAPACITY and at the largest table
// this slot size can have. Equal to the current capacity when the table cannot grow.
uint64_t growth_target(const slotwell_ex_header *map) {
    const uint64_t cap = map->capacity;
    const uint64_t doubled = cap > MAX_BYTEMAP_CAPACITY / BYTEMAP_GROWTH_FACTOR ? MAX_BYTEMAP_CAPACITY
                                                                                : cap * BYTEMAP_GROWTH_FACTOR;
    return std::max(cap, std::min(doubled, slotwell_capacity_limit(map->slot_size)));
}

// A table at its load limit whose live entries take at most a quarter of its slots is rebuilt at
// its own capacity: dropping the tombstones leaves at least a quarter of the slots to fill before
// the limit comes again, so the rebuild costs a bounded amount per insert. Rebuilding whenever
// the live entries merely fit below the limit would not: a steady count just under half the table
// would rebuild the whole table every few inserts.
inline bool compacts(const slotwell_ex_header *map) { return map->size <= map->capacity / 4; }

// Places entries into a fresh table of n slots, one after another in the order they are given,
// each at the first slot not yet used from its home, and links them in that order.
struct placement {
    uint8_t *fresh;
    uint8_t *end;
    uint64_t n;
    uint64_t stride;
    slotwell_ex_entry *first = nullptr;
    slotwell_ex_entry *last = nullptr;

    uint8_t *home_of(uint64_t hash) const { return fresh + home_slot(hash, n) * stride; }

    void place(const slotwell_ex_entry *e, uint8_t *p) {
        while (entry_at(p)->used) {
            p += stride;
            if (p == end) p = fresh;
        }
        std::memcpy(p, e, stride);
        slotwell_ex_entry *placed = entry_at(p);
        placed->prev = last;
        placed->next = nullptr;
        if (last)
            last->next = placed;
        else
            first = placed;
        last = placed;
    }
};

// The list visits the old table in insertion order, not in slot order: each entry and its new
// slot are random reads. The next entry is read, and its new slot prefetched, while the current
// one is placed, so the two misses overlap with the copying.
void place_walking_the_list(const slotwell_ex_header *map, placement &out) {
    slotwell_ex_entry *e = map->head;
    uint8_t *target = e ? out.home_of(e->hash) : nullptr;
    while (e) {
        slotwell_ex_entry *following = e->next;
        uint8_t *following_target = nullptr;
        if (following) {
            following_target = out.home_of(following->hash);
            __builtin_prefetch(following_target, 1);
        }
        out.place(e, target);
        e = following;
        target = following_target;
    }
}

// Tables larger than this are not in the cache, and walking their list is a chain of dependent
// misses, one per entry.
constexpr uint64_t GATHER_FROM_BYTES = uint64_t{256} << 10;

// The same placement for a large table without the dependent chain: one pass in slot order
// (sequential, so the hardware streams it) notes each live slot's successor in a small array
// (4 bytes a slot); following the list through that array stays in the cache and runs ahead of
// the placement, prefetching the old entries to come and, once they have arrived, their new home
// slots. false (nothing placed) when the array cannot be had or the table is too large for it.
bool place_by_gathering(const slotwell_ex_header *map, placement &out) {
    const uint64_t cap = map->capacity;
    if (cap >= UINT32_MAX) return false;
    auto *next = static_cast<uint32_t *>(std::malloc(cap * sizeof(uint32_t)));
    if (!next) return false;
    constexpr uint32_t none = UINT32_MAX;
    const uint64_t stride = out.stride;
    uint8_t *old = bytes_of(map->table);
    auto index_of = [&](const slotwell_ex_entry *e) {
        return e ? static_cast<uint32_t>(static_cast<uint64_t>(reinterpret_cast<const uint8_t *>(e) - old) /
                                         stride)
                 : none;
    };
    auto entry = [&](uint32_t i) { return entry_at(old + static_cast<uint64_t>(i) * stride); };
    for (uint64_t i = 0; i < cap; ++i) {
        const slotwell_ex_entry *e = entry_at(old + i * stride);
        if (e->used) next[i] = index_of(e->next);
    }
    // far: the entry to fetch; near (half as far ahead): the entry whose hash is read to fetch
    // its new home.
    constexpr int FAR = 16, NEAR = 8;
    uint32_t far = index_of(map->head), near = far;
    auto step_far = [&] {
        const auto *p = reinterpret_cast<const char *>(entry(far));
        __builtin_prefetch(p);
        __builtin_prefetch(p + stride - 1);
        far = next[far];
    };
    auto step_near = [&] {
        __builtin_prefetch(out.home_of(entry(near)->hash), 1);
        near = next[near];
    };
    for (int k = 0; k < FAR && far != none; ++k) step_far();
    for (int k = 0; k < NEAR && near != none; ++k) step_near();
    for (uint32_t i = index_of(map->head); i != none; i = next[i]) {
        if (far != none) step_far();
        if (near != none) step_near();
        const slotwell_ex_entry *e = entry(i);
        out.place(e, out.home_of(e->hash));
    }
    std::free(next);
    return true;
}

// The rehash proper. With retire given and still empty, the old table is handed to the caller
// instead of being freed, so that pointers into it stay readable until the caller is done.
int rehash(slotwell_ex_header *map, uint64_t n, uint64_t origin, void **retire) {
    if (!map || n == 0 || n > MAX_BYTEMAP_CAPACITY) return BYTEMAP_ERR_INVALID_ARGS;
    // Fewer slots than live entries cannot hold them all; a table whose size cannot be
    // represented cannot be allocated. Both are refused before anything is allocated.
    if (n < map->size || n > slotwell_capacity_limit(map->slot_size)) return BYTEMAP_ERR_INVALID_ARGS;
    void *template_payload = map->table ? static_cast<void *>(map->table) : map;
    const uint64_t stride = map->slot_size;
    const uint64_t bytes = n * stride;
    auto *fresh = static_cast<uint8_t *>(alloc_from(bytes, c_ap_protocol_from_ptr(template_payload)));
    if (!fresh) return BYTEMAP_ERR_NO_MEMORY;
    placement out{fresh, fresh + bytes, n, stride};
    // The fresh table comes zeroed (the heap zeroes only what is not zero already: a block carved
    // from fresh pages, or the pages a freed large block handed back, are), and each entry is
    // placed where it lands. That costs less than writing the table in slot order: that build
    // needs index arrays (12 bytes an old slot, 4 a new one) and a probe pass of its own over
    // them, which outweigh the zeroing it spares.
    const bool large = map->table && map->capacity * stride >= GATHER_FROM_BYTES;
    if (!large || !place_by_gathering(map, out)) place_walking_the_list(map, out);
    if (retire && !*retire)
        *retire = map->table;
    else
        c_ap_free(map->table);
    map->head = out.first;
    map->tail = out.last;
    map->table = entry_at(fresh);
    map->table_end = out.end;
    map->capacity = n;
    map->occupied = map->size;
    notify(BYTEMAP_EVENT_REHASH, map, nullptr, 0, nullptr, 0, origin);
    return BYTEMAP_OK;
}

// Sorts n addresses into ascending order, least significant digit first, 11 bits a pass, over
// the bits in which they differ: they are 8-aligned, and a map's key copies lie in a few heap
// pages, so a few passes do it, each two sequential reads and one write per address (a sort by
// comparison costs several times as much: its branches cannot be predicted). spare holds n more.
void sort_addresses(uintptr_t *addresses, uintptr_t *spare, uint64_t n) {
    uintptr_t lowest = UINTPTR_MAX, highest = 0;
    for (uint64_t i = 0; i < n; ++i) {
        lowest = std::min(lowest, addresses[i]);
        highest = std::max(highest, addresses[i]);
    }
    const uintptr_t span = (highest - lowest) >> 3;
    const int bits = span ? 64 - __builtin_clzll(span) : 0;
    constexpr int DIGIT = 11;
    constexpr uintptr_t BUCKETS = uintptr_t{1} << DIGIT;
    uintptr_t *from = addresses, *to = spare;
    for (int shift = 0; shift < bits; shift += DIGIT) {
        auto digit = [&](uintptr_t a) { return (((a - lowest) >> 3) >> shift) & (BUCKETS - 1); };
        uint64_t start[BUCKETS] = {};
        for (uint64_t i = 0; i < n; ++i) ++start[digit(from[i])];
        uint64_t sum = 0;
        for (uint64_t &s : start) sum += std::exchange(s, sum);
        for (uint64_t i = 0; i < n; ++i) to[start[digit(from[i])]++] = from[i];
        std::swap(from, to);
    }
    if (from != addresses) std::memcpy(addresses, from, n * sizeof *addresses);
}

// Frees the key copy of every live entry, reading the table in slot order (sequential, where
// following the insertion list would be a chain of dependent misses). A large table's copies are
// freed in address order, highest first, when arrays for sorting them can be had: the bins, last
// in first out, then hand them to the next fill lowest first, so that its key copies are written
// one after another (which the hardware streams) and not all over the heap, and the frees
// themselves walk the copies in order. Without the arrays, or for a table in the cache, they are
// freed in slot order as they are met.
void free_key_copies(slotwell_ex_header *map) {
    uint8_t *base = bytes_of(map->table);
    const uint64_t stride = map->slot_size;
    const uint64_t n = map->size;
    const bool large = map->capacity * stride >= GATHER_FROM_BYTES && n > 1 && n <= UINT64_MAX / 16;
    auto *copies = large ? static_cast<uintptr_t *>(std::malloc(2 * n * sizeof(uintptr_t))) : nullptr;
    uint64_t gathered = 0;
    for (uint8_t *p = base; p != map->table_end; p += stride) {
        slotwell_ex_entry *e = entry_at(p);
        if (!e->used) continue;
        if (copies && gathered < n)
            copies[gathered++] = reinterpret_cast<uintptr_t>(e->key);
        else
            c_ap_free(e->key);
    }
    if (!copies) return;
    sort_addresses(copies, copies + n, gathered);
    for (uint64_t i = gathered; i-- > 0;) c_ap_free(reinterpret_cast<void *>(copies[i]));
    std::free(copies);
}

// The table that was current when a set began, when a growth replaced it while the caller's key
// or value pointed into it: freed only once the set has read them for the last time.
struct retired_table {
    void *table = nullptr;
    retired_table() = default;
    retired_table(const retired_table &) = delete;
    retired_table &operator=(const retired_table &) = delete;
    ~retired_table() { c_ap_free(table); }
};

inline bool points_into(const slotwell_ex_header *map, const void *p, uint64_t len) {
    const auto b = reinterpret_cast<uintptr_t>(p);
    return b < reinterpret_cast<uintptr_t>(map->table_end) &&
           b + len > reinterpret_cast<uintptr_t>(map->table);
}

// Where the insert probe ended: a live entry with the key, or the slot a new entry goes to.
struct insert_spot {
    slotwell_ex_entry *entry;
    bool match;  // entry holds the key
    bool fresh;  // entry is a never-used slot (taking it raises occupied)
};

int insert_probe(slotwell_ex_header *map, const char *key, uint64_t len, uint64_t hash, const uint8_t *value,
                 uint64_t value_len, uint64_t origin, retired_table &retired, insert_spot &spot) {
    for (;;) {
        const uint64_t cap = map->capacity;
        const uint64_t stride = map->slot_size;
        uint8_t *base = bytes_of(map->table);
        uint8_t *end = map->table_end;
        uint8_t *home = base + home_slot(hash, cap) * stride;
        uint8_t *p = home;
        slotwell_ex_entry *tombstone = nullptr;
        slotwell_ex_entry *never_used = nullptr;
        do {
            slotwell_ex_entry *e = entry_at(p);
            if (e->used) {
                if (holds_key(e, hash, key, len)) {
                    spot = {e, true, false};
                    return BYTEMAP_OK;
                }
            } else if (e->deleted) {
                if (!tombstone) tombstone = e;
            } else {
                never_used = e;
                break;
            }
            p += stride;
            if (p == end) p = base;
        } while (p != home);

        if (tombstone) {
            spot = {tombstone, false, false};
            return BYTEMAP_OK;
        }
        if (never_used && map->occupied * 2 < cap) {
            spot = {never_used, false, true};
            return BYTEMAP_OK;
        }
        // At the load limit, or every slot live: rebuilt at its own capacity or grown.
        const bool compact = compacts(map);
        const uint64_t target = compact ? cap : growth_target(map);
        if (target == cap && !compact) {
            if (!never_used) return BYTEMAP_ERR_FULL;
            spot = {never_used, false, true};
            return BYTEMAP_OK;
        }
        const bool keep_old = points_into(map, key, len) || points_into(map, value, value_len);
        const int rc = rehash(map, target, origin, keep_old ? &retired.table : nullptr);
        if (rc != BYTEMAP_OK) return rc;
    }
}

// Makes spot a live entry at the tail of the insertion list. On a failed key copy nothing
// changes: the slot keeps its state and occupied its count, so occupied stays equal to live
// entries plus tombstones.
int fill_entry(slotwell_ex_header *map, const insert_spot &spot, const char *key, uint64_t len, uint64_t hash,
               const uint8_t *value, uint64_t value_len) {
    auto *copy = static_cast<char *>(c_ap_alloc_from(len + 1, c_ap_protocol_from_ptr(map->table)));
    if (!copy) return BYTEMAP_ERR_NO_MEMORY;
    std::memcpy(copy, key, len);
    slotwell_ex_entry *e = spot.entry;
    std::memmove(e->value, value, value_len);
    e->key = copy;
    e->key_len = len;
    e->hash = hash;
    e->value_len = value_len;
    e->used = 1;
    e->deleted = 0;
    e->prev = map->tail;
    e->next = nullptr;
    if (map->tail)
        map->tail->next = e;
    else
        map->head = e;
    map->tail = e;
    map->size += 1;
    if (spot.fresh) map->occupied += 1;
    return BYTEMAP_OK;
}

// The common part of set and set default: the checks in their order, the hash, the insert probe
// and, for a new key, the filled entry (spot.match false). The caller sends the event.
int place(slotwell_ex_header *map, const char *key, uint64_t key_len, const uint8_t *value,
          uint64_t value_len, uint64_t origin, retired_table &retired, insert_spot &spot) {
    if (!map) return BYTEMAP_ERR_INVALID_ARGS;
    if (!key) return BYTEMAP_ERR_INVALID_KEY;
    if (!value || value_len > map->slot_capacity) return BYTEMAP_ERR_VALUE_TOO_LARGE;
    const uint64_t len = resolve_len(key, key_len);
    if (!len) return BYTEMAP_ERR_INVALID_KEY;
    // A freed or half-made map has no table; refused rather than followed.
    if (!map->table) return BYTEMAP_ERR_INVALID_ARGS;
    const uint64_t hash = key_hash(map->salt, key, len);
    if (const int rc = insert_probe(map, key, len, hash, value, value_len, origin, retired, spot);
        rc != BYTEMAP_OK || spot.match)
        return rc;
    return fill_entry(map, spot, key, len, hash, value, value_len);
}

void unlink_entry(slotwell_ex_header *map, slotwell_ex_entry *e) {
    if (e->prev)
        e->prev->next = e->next;
    else
        map->head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        map->tail = e->prev;
}

}  // namespace

void *c_ap_alloc_from(uint64_t len, allocator_protocol *handle) { return alloc_from(len, handle); }

uint64_t slotwell_gen_seq_id(uint64_t address) {
    const auto seed = static_cast<uint64_t>(static_cast<int64_t>(win::_getpid()));
    return XXH3_64bits_withSeed(&address, sizeof address, seed);
}

int slotwell_hash(const slotwell_ex_header *map, const char *key, uint64_t key_len, uint64_t *out) {
    if (!out) return BYTEMAP_ERR_INVALID_ARGS;
    if (!key) return BYTEMAP_ERR_INVALID_KEY;
    const uint64_t len = resolve_len(key, key_len);
    if (!len) return BYTEMAP_ERR_INVALID_KEY;
    *out = key_hash(map ? map->salt : 0, key, len);
    return BYTEMAP_OK;
}

slotwell_ex_header *slotwell_ex_new(uint64_t init_capacity, uint64_t slot_capacity,
                                    allocator_protocol *handle) {
    const uint64_t capacity = init_capacity == 0                     ? DEFAULT_BYTEMAP_CAPACITY
                              : init_capacity < MIN_BYTEMAP_CAPACITY ? MIN_BYTEMAP_CAPACITY
                                                                     : init_capacity;
    if (capacity > MAX_BYTEMAP_CAPACITY || slot_capacity == 0) return nullptr;
    if (slot_capacity > UINT64_MAX - BYTEMAP_ENTRY_PREFIX) return nullptr;
    const uint64_t slot_size = slot_capacity + BYTEMAP_ENTRY_PREFIX;
    if (capacity > slotwell_capacity_limit(slot_size)) return nullptr;
    auto *map = static_cast<slotwell_ex_header *>(c_ap_alloc_from(sizeof(slotwell_ex_header), handle));
    if (!map) return nullptr;
    auto *table = static_cast<uint8_t *>(c_ap_alloc_from(capacity * slot_size, handle));
    if (!table) {
        c_ap_free(map);
        return nullptr;
    }
    std::memset(map, 0, sizeof *map);
    map->table = entry_at(table);
    map->table_end = table + capacity * slot_size;
    map->capacity = capacity;
    map->slot_capacity = slot_capacity;
    map->slot_size = slot_size;
    const uint64_t mix = capacity ^ reinterpret_cast<uint64_t>(map);
    map->salt = XXH3_64bits(&mix, sizeof mix) ^ BYTEMAP_SALT_MAGIC;
    return map;
}

namespace {

// The clear of a map, with or without the zeroing of its slots. An empty map has no key copy to
// free, so its table is not read: a large one that was never filled, or whose pages its allocator
// handed back, would otherwise be paged in only to be let go.
void empty_out(slotwell_ex_header *map, bool zero_slots) {
    if (!map || !map->table) return;
    if (map->size != 0) free_key_copies(map);
    if (zero_slots) {
        uint8_t *base = bytes_of(map->table);
        std::memset(base, 0, static_cast<size_t>(map->table_end - base));
    }
    map->head = nullptr;
    map->tail = nullptr;
    map->size = 0;
    map->occupied = 0;
    notify(BYTEMAP_EVENT_CLEAR, map, nullptr, 0, nullptr, 0, BYTEMAP_ORIGIN_MAP);
}

}  // namespace

void slotwell_ex_clear(slotwell_ex_header *map) { empty_out(map, true); }

void slotwell_ex_free(slotwell_ex_header *map) {
    if (!map) return;
    // The slots of a table about to be freed are not zeroed: its allocator zeroes what it hands
    // out again, and writing them would bring back every page that was handed back.
    empty_out(map, false);
    notify(BYTEMAP_EVENT_DESTROY, map, nullptr, 0, nullptr, 0, BYTEMAP_ORIGIN_MAP);
    for (callback_node *node = map->callbacks; node;) {
        callback_node *next = node->next;
        std::free(node);
        node = next;
    }
    c_ap_free(map->table);
    std::memset(map, 0, sizeof *map);
    c_ap_free(map);
}

int slotwell_ex_get(const slotwell_ex_header *map, const char *key, uint64_t key_len, uint8_t *dst) {
    slotwell_ex_entry *e;
    uint64_t len;
    const int rc = lookup(map, key, key_len, &e, &len);
    if (rc == BYTEMAP_OK && dst) std::memcpy(dst, e->value, e->value_len);
    return rc;
}

int slotwell_ex_get_ptr(const slotwell_ex_header *map, const char *key, uint64_t key_len,
                        const uint8_t **value, uint64_t *value_len) {
    slotwell_ex_entry *e;
    uint64_t len;
    const int rc = lookup(map, key, key_len, &e, &len);
    if (rc != BYTEMAP_OK) return rc;
    if (value) *value = e->value;
    if (value_len) *value_len = e->value_len;
    return BYTEMAP_OK;
}

int slotwell_ex_contains(const slotwell_ex_header *map, const char *key, uint64_t key_len) {
    slotwell_ex_entry *e;
    uint64_t len;
    return lookup(map, key, key_len, &e, &len);
}

int slotwell_ex_set(slotwell_ex_header *map, const char *key, uint64_t key_len, const uint8_t *value,
                    uint64_t value_len, uint64_t origin) {
    retired_table retired;
    insert_spot spot;
    if (const int rc = place(map, key, key_len, value, value_len, origin, retired, spot); rc != BYTEMAP_OK)
        return rc;
    slotwell_ex_entry *e = spot.entry;
    if (spot.match) {
        std::memmove(e->value, value, value_len);
        e->value_len = value_len;
        notify(BYTEMAP_EVENT_UPDATE, map, e->key, e->key_len, e->value, value_len, origin);
    } else {
        notify(BYTEMAP_EVENT_INSERT, map, e->key, e->key_len, e->value, e->value_len, origin);
    }
    return BYTEMAP_OK;
}

int slotwell_ex_set_default(slotwell_ex_header *map, const char *key, uint64_t key_len, const uint8_t *value,
                            uint64_t value_len, uint64_t origin, const uint8_t **out_value,
                            uint64_t *out_value_len) {
    retired_table retired;
    insert_spot spot;
    if (const int rc = place(map, key, key_len, value, value_len, origin, retired, spot); rc != BYTEMAP_OK)
        return rc;
    slotwell_ex_entry *e = spot.entry;
    if (out_value) *out_value = e->value;
    if (out_value_len) *out_value_len = e->value_len;
    if (!spot.match) notify(BYTEMAP_EVENT_INSERT, map, e->key, e->key_len, e->value, e->value_len, origin);
    return BYTEMAP_OK;
}

namespace {
thread_local uint64_t pop_slots_probed_here = 0;
}

namespace detail {
uint64_t pop_slots_probed() { return pop_slots_probed_here; }
}  // namespace detail

int slotwell_ex_pop(slotwell_ex_header *map, const char *key, uint64_t key_len, uint64_t origin, uint8_t *dst,
                    uint64_t *out_value_len) {
    slotwell_ex_entry *e;
    uint64_t len;
    if (const int rc = lookup(map, key, key_len, &e, &len); rc != BYTEMAP_OK) return rc;
    // The probe went from the key's home slot to its entry, wrapping at the end of the table.
    const uint64_t slot = static_cast<uint64_t>(bytes_of(e) - bytes_of(map->table)) / map->slot_size;
    const uint64_t home = home_slot(e->hash, map->capacity);
    pop_slots_probed_here += (slot + map->capacity - home) % map->capacity + 1;
    if (dst) std::memmove(dst, e->value, e->value_len);
    if (out_value_len) *out_value_len = e->value_len;
    unlink_entry(map, e);
    char *key_copy = e->key;
    std::memset(e, 0, map->slot_size);
    e->deleted = 1;
    map->size -= 1;
    notify(BYTEMAP_EVENT_DELETE, map, key, len, nullptr, 0, origin);
    // Released after the event (bytemap.h): a caller that pops by the stored key itself (walking
    // the entries) hands that very copy to the callbacks as the event's key, and a callback that
    // keeps key copies of its own may still read this one.
    c_ap_free(key_copy);
    return BYTEMAP_OK;
}

int slotwell_ex_rehash(slotwell_ex_header *map, uint64_t new_capacity, uint64_t origin) {
    return rehash(map, new_capacity, origin, nullptr);
}

slotwell_ex_header *slotwell_ex_clone(const slotwell_ex_header *source, allocator_protocol *handle) {
    if (!source) return nullptr;
    slotwell_ex_header *copy = slotwell_ex_new(source->capacity, source->slot_capacity, handle);
    if (!copy) return nullptr;
    copy->salt = source->salt;
    for (const slotwell_ex_entry *e = source->head; e; e = e->next) {
        if (slotwell_ex_set(copy, e->key, e->key_len, e->value, e->value_len, 0) != BYTEMAP_OK) {
            slotwell_ex_free(copy);
            return nullptr;
        }
    }
    return copy;
}

void slotwell_ex_notify(uint32_t event, const slotwell_ex_header *map, const char *key, uint64_t key_len,
                        const uint8_t *value, uint64_t value_len, uint64_t origin) {
    if (!map) return;
    for (callback_node *node = map->callbacks; node;) {
        callback_node *next = node->next;
        if (node->fn)
            reinterpret_cast<slotwell_ex_callback>(node->fn)(event, key, key_len, value, value_len, origin,
                                                             node->user_data);
        node = next;
    }
}

void slotwell_ex_prefetch(const slotwell_ex_header *map, const char *key, uint64_t key_len) {
    if (!map || !map->table || !key) return;
    if (static_cast<uint64_t>(map->table_end - bytes_of(map->table)) < BYTEMAP_PREFETCH_FROM_BYTES) return;
    const uint64_t len = resolve_len(key, key_len);
    if (!len) return;
    const uint64_t hash = key_hash(map->salt, key, len);
    const uint8_t *home = bytes_of(map->table) + home_slot(hash, map->capacity) * map->slot_size;
    __builtin_prefetch(home, 1);
    __builtin_prefetch(home + map->slot_size - 1, 1);
}

const slotwell_ex_entry *slotwell_ex_find(const slotwell_ex_header *map, const char *key, uint64_t key_len) {
    slotwell_ex_entry *e;
    uint64_t len;
    return lookup(map, key, key_len, &e, &len) == BYTEMAP_OK ? e : nullptr;
}

const slotwell_ex_entry *slotwell_ex_entry_of(const slotwell_ex_header *map, const uint8_t *value) {
    if (!map || !map->table || !value) return nullptr;
    const auto at = reinterpret_cast<uintptr_t>(value) - BYTEMAP_ENTRY_PREFIX;
    const auto table = reinterpret_cast<uintptr_t>(map->table);
    if (reinterpret_cast<uintptr_t>(value) < table + BYTEMAP_ENTRY_PREFIX ||
        at >= reinterpret_cast<uintptr_t>(map->table_end))
        return nullptr;
    // The slot size of 8-byte values (64) is a power of two: no division for the maps of words.
    const uint64_t offset = at - table, stride = map->slot_size;
    if ((stride & (stride - 1)) == 0 ? (offset & (stride - 1)) != 0 : offset % stride != 0) return nullptr;
    const auto *e = reinterpret_cast<const slotwell_ex_entry *>(at);
    return e->used ? e : nullptr;
}

namespace {

// Every live entry's stored hash under the map's current salt.
void refile(slotwell_ex_header *map) {
    for (slotwell_ex_entry *e = map->head; e; e = e->next) e->hash = key_hash(map->salt, e->key, e->key_len);
}

}  // namespace

int slotwell_ex_set_salt(slotwell_ex_header *map, uint64_t salt, uint64_t origin) {
    if (!map || !map->table) return BYTEMAP_ERR_INVALID_ARGS;
    const uint64_t old_salt = std::exchange(map->salt, salt);
    if (map->size == 0 || salt == old_salt) return BYTEMAP_OK;
    refile(map);
    const int rc = rehash(map, map->capacity, origin, nullptr);
    if (rc != BYTEMAP_OK) {
        map->salt = old_salt;
        refile(map);
    }
    return rc;
}

}  // namespace vorda
