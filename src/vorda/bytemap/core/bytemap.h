// The byte map: an insertion-ordered open-addressing hash table from byte-string keys to values of
// at most `slot_capacity` bytes, stored inside the slots. The header, the slot table and every key
// copy are allocator-protocol blocks, so a map lives in whatever allocator made its table: heap
// pages, named shared memory or calloc.
//
// Usage:
//
//   slotwell_ex_header *m = slotwell_ex_new(0, 8, schematic);     // 64 slots, values <= 8 bytes
//   slotwell_ex_set(m, "k", 1, value, 8, my_seq_id);              // INSERT event, origin my_seq_id
//   uint8_t out[8];
//   if (slotwell_ex_get(m, "k", 1, out) == BYTEMAP_OK) { ... }
//   slotwell_ex_pop(m, "k", 0, my_seq_id, nullptr, nullptr);      // key_len 0: NUL-terminated key
//   slotwell_ex_free(m);                                          // CLEAR, DESTROY, then released
//
// Memory layout (all words 8 bytes, little-endian, absolute addresses of the writing process):
//
//   slotwell_ex_header (88 bytes, payload of its own protocol block)
//   +0 table ---------+    +8 head / +16 tail: oldest and newest live entry
//   +24 callbacks ----|--> callback_node -> callback_node -> ... (calloc'd, process-local)
//   +32 capacity  +40 size  +48 occupied  +56 salt  +64 slot_capacity  +72 slot_size
//   +80 table_end ----|-------------------------------------------------------------+
//                     v                                                             v
//   table (payload of its own protocol block; capacity entries, slot_size bytes apart)
//   +----------------+----------------+----------------+------- ... -------+
//   | entry 0        | entry 1        | entry 2        |                   |
//   +----------------+----------------+----------------+------- ... -------+
//
//   slotwell_ex_entry (slot_size = 56 + slot_capacity bytes; not 8-aligned when slot_capacity is
//   not a multiple of 8, hence packed)
//   +0 hash  +8 key_len  +16 key  +24 value_len  +32 used  +33 deleted  +34 reserved[6]
//   +40 prev  +48 next  +56 value[slot_capacity]
//                 |
//                 +--> key copy: protocol block of key_len + 1 bytes, the last one 0, allocated
//                      in the table's allocator and never moved while the entry lives
//
// Slot states and their legal transitions:
//
//   1. never used  used 0, deleted 0, every byte 0
//   2. live        used 1, deleted 0, linked in the insertion list
//   3. tombstone   used 0, deleted 1, every other byte 0
//
//   never used -> live        insert at a never-used slot (occupied + 1)
//   tombstone  -> live        insert into the first tombstone on the probe path (occupied kept)
//   live       -> live        update in place (key copy and list position kept)
//   live       -> tombstone   pop (key copy freed)
//   any        -> never used  clear; a rehash (explicit, a growth or a rebuild at the same
//                             capacity) builds a fresh table where only live entries reappear,
//                             so tombstones vanish
//   A tombstone never turns back into a never-used slot by itself, which keeps probe chains
//   unbroken for the keys placed behind it.
//
// Invariants of a live map:
//   size == |live| == length of the list head .. tail
//   occupied == |live| + |tombstones| (slots taken from the never-used state)
//   1 <= capacity <= MAX_BYTEMAP_CAPACITY;  size <= occupied <= capacity
//   table_end == table + capacity * slot_size;  capacity * slot_size + 96 <= 2^64 - 1
//   entry.hash == slotwell_hash(map, entry.key, entry.key_len) for every live entry
//
// Probing is linear from the home slot hash mod capacity, wrapping once around the table. A table
// is rebuilt only when an insert is about to take a never-used slot with occupied * 2 >= capacity
// (the load limit, tombstones counted), or when every slot is live. The rebuild is a rehash:
//   size * 4 <= capacity   to the same capacity; the tombstones go, insertion order and placement
//                          are those of slotwell_ex_rehash(map, capacity), and at least a quarter
//                          of the slots stay to fill before the limit comes again
//   otherwise              to the doubled capacity (capped); at the cap, the never-used slot is
//                          taken (or BYTEMAP_ERR_FULL when every slot is live)
// So a map of a power-of-two capacity whose live count never exceeds n grows to at most the
// smallest power of two of at least 4 * n slots, however many keys come and go. The rebuild sends
// REHASH like any rehash: every entry has moved to a fresh table, and whoever holds an entry's
// address (a walk, a view's record of the stored objects) must let go of it. A table without
// never-used slots but with a tombstone puts a new key into the first tombstone on its probe path
// (the probe visits every slot), so an insert never rebuilds it.
//
// The core takes no lock and keeps no global state; callers serialise every call on one map.
// Change callbacks run synchronously inside the mutating call, after the map reached its new state.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "vorda/allocator_protocol/core/protocol.h"
#include "vorda/constants.h"

namespace vorda {

static_assert(std::endian::native == std::endian::little, "the map format is little-endian");
static_assert(MAX_BYTEMAP_CAPACITY == 0x249249249249249);

struct slotwell_ex_entry {
    uint64_t hash;       // full key hash, reused by rehash
    uint64_t key_len;    // at least 1
    char *key;           // the map's own copy (protocol block payload)
    uint64_t value_len;  // <= slot_capacity
    uint8_t used;        // 1 while live
    uint8_t deleted;     // 1 for a tombstone
    uint8_t reserved[6];
    slotwell_ex_entry *prev;  // insertion order
    slotwell_ex_entry *next;
    uint8_t value[];  // slot_capacity bytes
} __attribute__((packed));
static_assert(sizeof(slotwell_ex_entry) == 56);
static_assert(offsetof(slotwell_ex_entry, hash) == 0);
static_assert(offsetof(slotwell_ex_entry, key_len) == 8);
static_assert(offsetof(slotwell_ex_entry, key) == 16);
static_assert(offsetof(slotwell_ex_entry, value_len) == 24);
static_assert(offsetof(slotwell_ex_entry, used) == 32);
static_assert(offsetof(slotwell_ex_entry, deleted) == 33);
static_assert(offsetof(slotwell_ex_entry, reserved) == 34);
static_assert(offsetof(slotwell_ex_entry, prev) == 40);
static_assert(offsetof(slotwell_ex_entry, next) == 48);
static_assert(offsetof(slotwell_ex_entry, value) == 56);

inline constexpr uint64_t BYTEMAP_ENTRY_PREFIX = sizeof(slotwell_ex_entry);  // 56

struct slotwell_ex_header {
    slotwell_ex_entry *table;  // never NULL in a live map
    slotwell_ex_entry *head;   // oldest live entry, NULL when empty
    slotwell_ex_entry *tail;   // newest live entry, NULL when empty
    callback_node *callbacks;  // change callbacks, NULL when none
    uint64_t capacity;         // slots
    uint64_t size;             // live entries
    uint64_t occupied;         // live entries + tombstones
    uint64_t salt;             // seed of the key hash
    uint64_t slot_capacity;    // largest value length
    uint64_t slot_size;        // slot_capacity + 56
    uint8_t *table_end;        // first byte after the last slot
};
static_assert(sizeof(slotwell_ex_header) == 88);
static_assert(offsetof(slotwell_ex_header, table) == 0);
static_assert(offsetof(slotwell_ex_header, head) == 8);
static_assert(offsetof(slotwell_ex_header, tail) == 16);
static_assert(offsetof(slotwell_ex_header, callbacks) == 24);
static_assert(offsetof(slotwell_ex_header, capacity) == 32);
static_assert(offsetof(slotwell_ex_header, size) == 40);
static_assert(offsetof(slotwell_ex_header, occupied) == 48);
static_assert(offsetof(slotwell_ex_header, salt) == 56);
static_assert(offsetof(slotwell_ex_header, slot_capacity) == 64);
static_assert(offsetof(slotwell_ex_header, slot_size) == 72);
static_assert(offsetof(slotwell_ex_header, table_end) == 80);

// Status codes. -6 is never produced.
inline constexpr int BYTEMAP_OK = 0;
inline constexpr int BYTEMAP_ERR_INVALID_ARGS = -1;
inline constexpr int BYTEMAP_ERR_INVALID_KEY = -2;
inline constexpr int BYTEMAP_ERR_VALUE_TOO_LARGE = -3;
inline constexpr int BYTEMAP_ERR_NOT_FOUND = -4;
inline constexpr int BYTEMAP_ERR_FULL = -5;
inline constexpr int BYTEMAP_ERR_NO_MEMORY = -7;

// Change events with what they carry:
//   event    key, key_len                 value, value_len               origin
//   UPDATE   stored key copy, its length  stored value (new), new length  the caller's
//   INSERT   stored key copy, its length  stored value, its length        the caller's
//   DELETE   caller's key, resolved len   NULL, 0                         the caller's
//   CLEAR    NULL, 0                      NULL, 0                         BYTEMAP_ORIGIN_MAP
//   REHASH   NULL, 0                      NULL, 0                         the caller's
//   DESTROY  NULL, 0                      NULL, 0                         BYTEMAP_ORIGIN_MAP
// The value an UPDATE or INSERT carries is the entry's own `value` (slotwell_ex_entry_of finds the
// entry). While DELETE is delivered the popped entry is a tombstone already, but its key copy is
// still allocated, with its bytes: it is freed once the callbacks have returned.
inline constexpr uint32_t BYTEMAP_EVENT_UPDATE = 0;
inline constexpr uint32_t BYTEMAP_EVENT_INSERT = 1;
inline constexpr uint32_t BYTEMAP_EVENT_DELETE = 2;
inline constexpr uint32_t BYTEMAP_EVENT_CLEAR = 3;
inline constexpr uint32_t BYTEMAP_EVENT_REHASH = 4;
inline constexpr uint32_t BYTEMAP_EVENT_DESTROY = 5;

// The origin of the events that no writer asked for (clear and destroy): no view owns it.
inline constexpr uint64_t BYTEMAP_ORIGIN_MAP = 0xFFFFFFFFFFFFFFFF;

// The `fn` of a byte-map callback_node.
using slotwell_ex_callback = void (*)(uint32_t event, const char *key, uint64_t key_len, const uint8_t *value,
                                      uint64_t value_len, uint64_t origin, void *user_data);

// The largest capacity whose table (capacity * slot_size plus the 96-byte protocol header) can be
// represented for this slot size; never above MAX_BYTEMAP_CAPACITY. 0 when slot_size is 0.
constexpr uint64_t slotwell_capacity_limit(uint64_t slot_size) {
    if (slot_size == 0) return 0;
    const uint64_t fits = (UINT64_MAX - AP_HEADER_SIZE) / slot_size;
    return fits < MAX_BYTEMAP_CAPACITY ? fits : MAX_BYTEMAP_CAPACITY;
}

// Allocates len zeroed payload bytes behind a fresh protocol header (ref_count 1, live magic) in
// the allocator that handle names, through the allocator core's c_ap_header_new: NULL handle
// calloc; else shared memory when with_shm, the heap free lists when with_freelist, calloc
// otherwise, taking the back end's lock when with_lock. The handle may be a live header or a
// schematic; its own listeners get AP_EVENT_ALLOC with the handle's payload address (not the new
// block's). NULL when the back end fails, when a needed back-end pointer is NULL, or when len + 96
// does not fit in 64 bits. Aborts when the fresh header carries tree links.
void *c_ap_alloc_from(uint64_t len, allocator_protocol *handle);

// A sequence id for the object at address: XXH3-64 of its 8 little-endian bytes seeded with the
// process id. One process maps distinct addresses to distinct ids.
uint64_t slotwell_gen_seq_id(uint64_t address);

// The key hash of map (XXH3-64 seeded with its salt; unseeded for salt 0 or no map) into *out.
// key_len 0 means a NUL-terminated key. BYTEMAP_ERR_INVALID_KEY for a NULL or empty key,
// BYTEMAP_ERR_INVALID_ARGS for a NULL out.
int slotwell_hash(const slotwell_ex_header *map, const char *key, uint64_t key_len, uint64_t *out);

// A new empty map of init_capacity slots (0: 64; 1..15: 16) holding values of up to slot_capacity
// bytes; header and table come from handle. NULL for slot_capacity 0, a capacity above
// MAX_BYTEMAP_CAPACITY or one whose table size cannot be represented (both refused before any
// allocation), or a failed allocation.
slotwell_ex_header *slotwell_ex_new(uint64_t init_capacity, uint64_t slot_capacity,
                                    allocator_protocol *handle);

// Clears the map (CLEAR when it has a table), sends DESTROY, frees the callback nodes, the table
// and the header. NULL is a no-op.
void slotwell_ex_free(slotwell_ex_header *map);

// Frees every key copy and zeroes every slot; capacity, salt, table and callbacks stay. Sends
// CLEAR, also for an empty map. No-op (no event) for a NULL map or table.
void slotwell_ex_clear(slotwell_ex_header *map);

// Lookups. key_len 0 means a NUL-terminated key; explicit lengths allow zero bytes in keys.
// BYTEMAP_ERR_INVALID_ARGS for a NULL map, table or key; BYTEMAP_ERR_INVALID_KEY for an empty key;
// BYTEMAP_ERR_NOT_FOUND when absent.
// get copies the value into dst (when not NULL; it must hold slot_capacity bytes). get_ptr hands
// out the stored value's address and length, valid until the next change of the map.
int slotwell_ex_get(const slotwell_ex_header *map, const char *key, uint64_t key_len, uint8_t *dst);
int slotwell_ex_get_ptr(const slotwell_ex_header *map, const char *key, uint64_t key_len,
                        const uint8_t **value, uint64_t *value_len);
int slotwell_ex_contains(const slotwell_ex_header *map, const char *key, uint64_t key_len);

// The live entry that holds key, or NULL: absent, or refused as the lookups above refuse. Its
// fields are those of slotwell_ex_entry; it stays where it is until the next change of the map.
const slotwell_ex_entry *slotwell_ex_find(const slotwell_ex_header *map, const char *key, uint64_t key_len);

// Tables of at least this many bytes are past the caches that keep a table at hand between two
// writes: slotwell_ex_prefetch hashes the key for them only.
inline constexpr uint64_t BYTEMAP_PREFETCH_FROM_BYTES = uint64_t{1} << 20;

// Starts bringing key's home slot into the cache, for a caller with other work of its own to do
// before it writes key (a view's own dict step, a record's lookups): the slot's cache miss then
// overlaps with that work instead of coming after it. Only a hint: the map does not change, and
// nothing happens for a table below BYTEMAP_PREFETCH_FROM_BYTES (whose slot is in the cache
// already, and which would only pay for a second hash) and for a NULL map, table or key or an
// empty key; key_len 0 means a NUL-terminated key. It reads the header, so the caller must be
// allowed to read the map.
void slotwell_ex_prefetch(const slotwell_ex_header *map, const char *key, uint64_t key_len);

// The live entry whose `value` bytes start at value: what an UPDATE or INSERT event, get_ptr and
// set_default hand out. NULL for any other address (outside the table, not the start of a slot's
// value, or a slot that is not live) and for a NULL map or table.
const slotwell_ex_entry *slotwell_ex_entry_of(const slotwell_ex_header *map, const uint8_t *value);

// Inserts (INSERT) or overwrites (UPDATE; bytes beyond the new length keep their old contents).
// Checks in order: map NULL -1; key NULL -2; value NULL or longer than slot_capacity -3; empty key
// -2. The key and value may point into this map's own table: they are read before the old table
// goes. -5 only when every slot of a table that cannot grow is live; -7 when a rebuild (growth or
// one at the same capacity, see above) or the key copy fails (a rebuild already made stays; the
// chosen slot keeps its state and `occupied` its value).
int slotwell_ex_set(slotwell_ex_header *map, const char *key, uint64_t key_len, const uint8_t *value,
                    uint64_t value_len, uint64_t origin);

// As set for a new key; for an existing key changes nothing and sends nothing. Either way the
// stored value's address and length go to the out parameters that are given. The value check
// comes before the lookup, so a too-long value is refused even for an existing key.
int slotwell_ex_set_default(slotwell_ex_header *map, const char *key, uint64_t key_len, const uint8_t *value,
                            uint64_t value_len, uint64_t origin, const uint8_t **out_value,
                            uint64_t *out_value_len);

// Removes a key, leaving a tombstone (size - 1, occupied kept), after copying its value to dst and
// its length to *out_value_len where given; sends DELETE with the caller's key pointer, and frees
// the key copy after it. -1 for a NULL map, table or key; -2 for an empty key; -4 when absent
// (nothing changes).
int slotwell_ex_pop(slotwell_ex_header *map, const char *key, uint64_t key_len, uint64_t origin, uint8_t *dst,
                    uint64_t *out_value_len);

namespace detail {
// The slots that slotwell_ex_pop's lookups visited on the calling thread, the popped entry's own
// included: what a test counts to show the cost of emptying a map oldest entry first. Read
// through a call, so that the thread-local lives in one module only.
uint64_t pop_slots_probed();
}  // namespace detail

// Moves the live entries into a fresh table of new_capacity slots, in insertion order, without
// hashing keys again or moving key copies; tombstones vanish and occupied becomes size. Sends
// REHASH. -1 (map unchanged, nothing allocated) for a NULL map, new_capacity 0, above
// MAX_BYTEMAP_CAPACITY, below size, or whose table size cannot be represented; -7 when the table
// cannot be allocated (map unchanged).
int slotwell_ex_rehash(slotwell_ex_header *map, uint64_t new_capacity, uint64_t origin);

// Makes salt the seed of the key hash. A map with live entries files every entry again under it:
// a rebuild at the same capacity as slotwell_ex_rehash makes one (insertion order kept, tombstones
// gone, REHASH with origin), so every stored hash is the one of the new salt. The same salt, or a
// map without live entries, takes it with no rebuild and no event. -1 for a NULL map or table; -7
// when the rebuild's table cannot be had, with the old salt and every entry as they were.
int slotwell_ex_set_salt(slotwell_ex_header *map, uint64_t salt, uint64_t origin);

// A copy of source in the allocator handle names: same capacity (at least 16), same salt, same
// insertion order, no callbacks. NULL for a NULL source or on any failure (the partial copy is
// freed).
slotwell_ex_header *slotwell_ex_clone(const slotwell_ex_header *source, allocator_protocol *handle);

// Calls every callback of map in list order, reading each node's `next` before its `fn` runs (so
// a callback may unlink and free its own node, but no other); NULL `fn` is skipped. NULL map: no-op.
void slotwell_ex_notify(uint32_t event, const slotwell_ex_header *map, const char *key, uint64_t key_len,
                        const uint8_t *value, uint64_t value_len, uint64_t origin);

}  // namespace vorda
