// The byte map's routines: creation limits, growth, argument checks, tombstones, rehash, events,
// clone, sequence ids, allocation from a handle, and the sound behaviour at the edges.
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "bytemap_fixture.h"

// Tables at the largest capacities ask the C runtime for exabytes; under AddressSanitizer that
// must fail like any refused calloc instead of ending the run.
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options() {
    // The sanitizer runtime looks this function up by name, hence extern "C", used and default
    // visibility.
    return "allocator_may_return_null=1";
}

namespace vorda::test {
namespace {

// An origin value the tests pass to mutations and then look for in the origin field of the
// recorded events.
constexpr uint64_t ORIGIN = 0x5EED;

// ---------------------------------------------------------------------------------------------
// Creation

struct new_case {
    // Also the test's name, once every non-alphanumeric character has become an underscore.
    const char *what;
    uint64_t init_capacity;
    uint64_t slot_capacity;
    uint64_t capacity;  // 0: NULL expected
    int allocations;    // blocks the schematic handed out (the header of a failed map is freed)
};

class NewCapacity : public ::testing::TestWithParam<new_case> {};

// alloc_counter is declared after home, so it unlinks from the schematic before home releases it.
// A map that succeeds costs two blocks, header and table. A map whose table fails costs one, the
// header, which is then freed.
TEST_P(NewCapacity, SizesAndRefusals) {
    const new_case &c = GetParam();
    allocator_home home(backend::plain_calloc);
    alloc_counter allocs(home.schematic());
    map_ptr map(slotwell_ex_new(c.init_capacity, c.slot_capacity, home.schematic()));
    EXPECT_EQ(allocs.count, c.allocations);
    if (c.capacity == 0) {
        EXPECT_EQ(map, nullptr);
        return;
    }
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->capacity, c.capacity);
    EXPECT_EQ(map->slot_capacity, c.slot_capacity);
    // The slot is the value capacity plus 56 bytes of entry fields: slot capacity 8 gives 64-byte
    // slots.
    EXPECT_EQ(map->slot_size, c.slot_capacity + 56);
    // table_end is one past the last slot: 64 slots of 64 bytes put it 4096 bytes after the
    // table's start.
    EXPECT_EQ(map->table_end, reinterpret_cast<uint8_t *>(map->table) + c.capacity * map->slot_size);
    EXPECT_EQ(map->size, 0u);
    EXPECT_EQ(map->occupied, 0u);
    EXPECT_EQ(map->head, nullptr);
    EXPECT_EQ(map->tail, nullptr);
    EXPECT_EQ(map->callbacks, nullptr);
    // The salt mixes the capacity with the header's own address, so two maps of one capacity get
    // different salts. Example: capacity 64 at header address A hashes the 8 bytes of 64 ^ A, then
    // XORs the magic.
    const uint64_t mix = c.capacity ^ reinterpret_cast<uint64_t>(map.get());
    EXPECT_EQ(map->salt, XXH3_64bits(&mix, 8) ^ BYTEMAP_SALT_MAGIC);
    // Header and table are separate blocks, each with one reference; the table block's size is
    // capacity times slot size.
    EXPECT_EQ(protocol_of(map.get())->ref_count, 1);
    EXPECT_EQ(protocol_of(map->table)->ref_count, 1);
    EXPECT_EQ(protocol_of(map->table)->size, c.capacity * map->slot_size);
    // A fresh table has no slot marked used or deleted.
    slot_census empty = census(map.get());
    EXPECT_EQ(empty.live + empty.tombstones, 0u);
}

// Zero gives 64; anything below 16 is raised to 16; other counts, 37 among them, are kept as
// given. MAX with 1-byte slots passes the range check, and only the table allocation fails. MAX+1
// and slot capacity 0 are refused before any block. UINT64_MAX/16 value bytes times 16 slots
// overflows 64 bits, and UINT64_MAX-55 plus 56 wraps the slot size to 0, so both are refused
// before allocating.
INSTANTIATE_TEST_SUITE_P(
    Table, NewCapacity,
    ::testing::Values(new_case{"zero gives the default", 0, 8, 64, 2},
                      new_case{"one is raised to the minimum", 1, 8, 16, 2},
                      new_case{"fifteen is raised to the minimum", 15, 8, 16, 2},
                      new_case{"sixteen is kept", 16, 8, 16, 2}, new_case{"any count is kept", 37, 3, 37, 2},
                      // Passes the range check; the table of 9.4e18 bytes cannot be had, the header is freed.
                      new_case{"max passes the range check", MAX_BYTEMAP_CAPACITY, 1, 0, 1},
                      new_case{"max plus one is refused first", MAX_BYTEMAP_CAPACITY + 1, 8, 0, 0},
                      new_case{"slot capacity zero is refused first", 16, 0, 0, 0},
                      new_case{"table bytes beyond 64 bits are refused first", 16, UINT64_MAX / 16, 0, 0},
                      new_case{"slot size beyond 64 bits is refused first", 16, UINT64_MAX - 55, 0, 0}),
    [](const auto &info) {
        // gtest parameter names may hold only letters, digits and underscores: "zero gives the
        // default" becomes "zero_gives_the_default".
        std::string name = info.param.what;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// ---------------------------------------------------------------------------------------------
// Growth

struct growth_case {
    // Capacity asked of slotwell_ex_new, which both cases keep as given.
    uint64_t capacity;
    int keys_before;  // inserted without growth
    // The capacity expected once the insert after keys_before has rebuilt the table.
    uint64_t grown;
};

class Growth : public ::testing::TestWithParam<growth_case> {};

// Half the slots fill without a rebuild, 8 of 16 or 32 of 64. The next new key rebuilds first and
// then inserts, so REHASH comes before INSERT. REHASH carries the insert's origin and a null key.
TEST_P(Growth, AtTheKeyThatFillsHalfRehashThenInsert) {
    const growth_case &c = GetParam();
    allocator_home home(backend::heap);
    event_log log;
    map_ptr map(slotwell_ex_new(c.capacity, 8, home.schematic()));
    log.attach(map.get());
    std::vector<std::string> keys;
    for (int i = 0; i < c.keys_before; ++i) {
        keys.push_back("key-" + std::to_string(i));
        ASSERT_EQ(set(map.get(), keys.back(), "v" + std::to_string(i), ORIGIN), BYTEMAP_OK);
    }
    EXPECT_EQ(map->capacity, c.capacity);
    EXPECT_EQ(map->occupied, static_cast<uint64_t>(c.keys_before));
    // Drops the events of the first inserts, so codes() shows only what the growing insert sent.
    log.forget();

    keys.push_back("the-one-that-grows");
    ASSERT_EQ(set(map.get(), keys.back(), "last", ORIGIN), BYTEMAP_OK);
    EXPECT_EQ(map->capacity, c.grown);
    EXPECT_EQ(log.codes(), (std::vector<uint32_t>{BYTEMAP_EVENT_REHASH, BYTEMAP_EVENT_INSERT}));
    EXPECT_EQ(log.events[0].origin, ORIGIN);
    EXPECT_EQ(log.events[0].key_ptr, nullptr);
    EXPECT_EQ(log.events[1].key, "the-one-that-grows");
    // The rebuild keeps the insertion list, with the growing key last.
    EXPECT_EQ(keys_in_order(map.get()), keys);
    for (int i = 0; i < c.keys_before; ++i) EXPECT_EQ(get(map.get(), keys[i]), "v" + std::to_string(i));
}

// Each case doubles the capacity: 16 holding 8 grows to 32, and 64 holding 32 grows to 128.
INSTANTIATE_TEST_SUITE_P(Table, Growth, ::testing::Values(growth_case{16, 8, 32}, growth_case{64, 32, 128}),
                         [](const auto &info) {
                             return "from_" + std::to_string(info.param.capacity) + "_to_" +
                                    std::to_string(info.param.grown);
                         });

// The slots each live entry would take in a fresh table of the map's capacity, filled in list
// order from each entry's home: the placement a rehash to that capacity gives.
void expect_placement_of_a_rehash(const slotwell_ex_header *map) {
    // Simulates a rehash: entries go into an empty table in list order, each into the first free
    // slot from its home, wrapping. Example, capacity 8: A with home 7 takes slot 7, then B with
    // home 7 wraps to slot 0. Every real slot must hold exactly the simulated entry, and an unused
    // slot must be empty in the simulation too.
    const uint64_t capacity = map->capacity;
    std::vector<const slotwell_ex_entry *> expected(capacity, nullptr);
    for (const slotwell_ex_entry *e = map->head; e; e = e->next) {
        uint64_t i = e->hash % capacity;
        while (expected[i]) i = (i + 1) % capacity;
        expected[i] = e;
    }
    for (uint64_t i = 0; i < capacity; ++i)
        ASSERT_EQ(expected[i], slot(map, i)->used ? slot(map, i) : nullptr) << "slot " << i;
}

// An insert at the load limit of a 64-slot table that holds `live` entries and tombstones for
// the rest of its 32 occupied slots.
struct limit_case {
    // Live entries kept out of the 32 inserted; the 32 - live oldest are popped into tombstones,
    // so occupied stays 32.
    int live;
    uint64_t rebuilt;  // capacity after the insert
};

class AtTheLoadLimit : public ::testing::TestWithParam<limit_case> {};

// 32 sets into 64 slots, then the oldest 32 - live are popped. With live at 16 or fewer, the
// insert rebuilds in place at 64; at 17 or more it grows to 128. So the cases put the boundary
// between 16 and 17, a quarter of 64. Either way the rebuild drops every tombstone.
TEST_P(AtTheLoadLimit, FewLiveEntriesRebuildInPlaceMoreGrow) {
    const limit_case &c = GetParam();
    allocator_home home(backend::heap);
    event_log log;
    map_ptr map(slotwell_ex_new(64, 8, home.schematic()));
    log.attach(map.get());
    std::vector<std::string> survivors;
    for (int i = 0; i < 32; ++i) ASSERT_EQ(set(map.get(), "key-" + std::to_string(i), "v"), BYTEMAP_OK);
    for (int i = 0; i < 32 - c.live; ++i) ASSERT_EQ(pop(map.get(), "key-" + std::to_string(i)), BYTEMAP_OK);
    for (int i = 32 - c.live; i < 32; ++i) survivors.push_back("key-" + std::to_string(i));
    ASSERT_EQ(map->capacity, 64u);
    ASSERT_EQ(map->occupied, 32u);
    // A new key whose home is a never-used slot, so that no tombstone takes it in.
    std::string key;
    // Ends: with 32 of 64 slots occupied, 32 have never been used, so some candidate's home is one
    // of them.
    for (int i = 0; key.empty(); ++i) {
        const std::string candidate = "new-" + std::to_string(i);
        const slotwell_ex_entry *home_slot = slot(map.get(), home_of(map.get(), candidate));
        if (!home_slot->used && !home_slot->deleted) key = candidate;
    }
    // Only the insert at the load limit is logged from here on.
    log.forget();

    ASSERT_EQ(set(map.get(), key, "last", ORIGIN), BYTEMAP_OK);
    survivors.push_back(key);
    EXPECT_EQ(map->capacity, c.rebuilt);
    EXPECT_EQ(log.codes(), (std::vector<uint32_t>{BYTEMAP_EVENT_REHASH, BYTEMAP_EVENT_INSERT}));
    EXPECT_EQ(log.events[0].origin, ORIGIN);
    // The survivors keep their order, and the new key comes last.
    EXPECT_EQ(keys_in_order(map.get()), survivors);
    const slot_census census_after = census(map.get());
    EXPECT_EQ(census_after.tombstones, 0u);
    EXPECT_EQ(census_after.unreachable, 0u);
    // Without tombstones, occupied counts live entries only.
    EXPECT_EQ(map->occupied, map->size);
    expect_placement_of_a_rehash(map.get());
}

INSTANTIATE_TEST_SUITE_P(Table, AtTheLoadLimit,
                         ::testing::Values(limit_case{0, 64}, limit_case{16, 64}, limit_case{17, 128},
                                           limit_case{32, 128}),
                         [](const auto &info) { return "live_" + std::to_string(info.param.live); });

// Keys come and go, never more than `window` at once in the map.
struct churn_case {
    const char *name;
    uint64_t capacity;
    // Live keys once the first window sets are done: each later cycle pops the oldest key before
    // setting a new one.
    int window;
    // Total sets; the pops leave tombstones that force rebuilds many times over.
    int cycles;
    uint64_t most;  // the largest capacity the table may reach
};

class Churn : public ::testing::TestWithParam<churn_case> {};

// largest records the peak capacity over the run. Window 1 may never leave its 16 slots, window
// 100 must stay at or below 512, and window 1000 at or below 4096.
TEST_P(Churn, TheTableStaysWithinFourTimesTheLiveCount) {
    const churn_case &c = GetParam();
    allocator_home home(backend::plain_calloc);
    map_ptr map(slotwell_ex_new(c.capacity, 8, home.schematic()));
    auto key = [](int i) { return "churn-" + std::to_string(i); };
    uint64_t largest = map->capacity;
    for (int i = 0; i < c.cycles; ++i) {
        if (i >= c.window) {
            ASSERT_EQ(pop(map.get(), key(i - c.window)), BYTEMAP_OK);
        }
        ASSERT_EQ(set(map.get(), key(i), std::to_string(i)), BYTEMAP_OK);
        largest = std::max(largest, map->capacity);
    }
    EXPECT_LE(largest, c.most);
    std::vector<std::string> window;
    // What is left is the last window keys, in insertion order.
    for (int i = c.cycles - c.window; i < c.cycles; ++i) window.push_back(key(i));
    EXPECT_EQ(keys_in_order(map.get()), window);
    for (int i = c.cycles - c.window; i < c.cycles; ++i) EXPECT_EQ(get(map.get(), key(i)), std::to_string(i));
    // After so many rebuilds, every live entry must still be reachable from its home.
    EXPECT_EQ(census(map.get()).unreachable, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Churn,
                         ::testing::Values(churn_case{"set_and_pop", 16, 1, 200000, 16},
                                           churn_case{"window_of_100", 64, 100, 200000, 512},
                                           churn_case{"window_of_1000", 16, 1000, 300000, 4096}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Values and keys

class ValueLength : public ::testing::TestWithParam<bool> {};  // false: set, true: set default

// With slot capacity 8, 8 bytes are accepted and 9 refused. A zero-length value with a pointer is
// stored. A null value is refused with VALUE_TOO_LARGE even at length 0. Only "exact" and "empty"
// end up stored, hence size 2.
TEST_P(ValueLength, UpToSlotCapacity) {
    const bool use_default = GetParam();
    allocator_home home(backend::plain_calloc);
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    // key_len 0 makes both routines measure the literal key with strlen.
    auto put = [&](const char *key, const uint8_t *value, uint64_t len) {
        return use_default ? slotwell_ex_set_default(map.get(), key, 0, value, len, 0, nullptr, nullptr)
                           : slotwell_ex_set(map.get(), key, 0, value, len, 0);
    };
    const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct {
        const char *key;
        const uint8_t *value;
        uint64_t len;
        int rc;
    } rows[] = {
        {"exact", nine, 8, BYTEMAP_OK},
        {"one-more", nine, 9, BYTEMAP_ERR_VALUE_TOO_LARGE},
        {"empty", nine, 0, BYTEMAP_OK},
        {"null", nullptr, 0, BYTEMAP_ERR_VALUE_TOO_LARGE},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(put(row.key, row.value, row.len), row.rc);
        // A refused row leaves its key absent; an accepted one reads back its bytes, "" for the
        // empty value.
        EXPECT_EQ(get(map.get(), row.key),
                  row.rc == BYTEMAP_OK ? std::string(reinterpret_cast<const char *>(row.value), row.len)
                                       : "<absent>");
    }
    EXPECT_EQ(map->size, 2u);
}

INSTANTIATE_TEST_SUITE_P(SetAndSetDefault, ValueLength, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "set_default" : "set"; });

struct key_check_case {
    const char *routine;
    // Calls one routine with the given map and key, supplying its other arguments.
    int (*call)(slotwell_ex_header *map, const char *key, uint64_t key_len);
    // Status for a null key: the four readers give INVALID_ARGS, the writers and the hash give
    // INVALID_KEY.
    int null_key;
    // Status for "" at length 0, INVALID_KEY for every routine.
    int empty_key;
};

// 8 bytes, to match the 8-byte slots, of which the calls pass 5.
const uint8_t VALUE[8] = {'v', 'a', 'l', 'u', 'e', 0, 0, 0};

// Captureless lambdas, so each converts to the plain function pointer the table holds.
const key_check_case KEY_CHECKS[] = {
    {"get",
     [](slotwell_ex_header *m, const char *k, uint64_t n) { return slotwell_ex_get(m, k, n, nullptr); },
     BYTEMAP_ERR_INVALID_ARGS, BYTEMAP_ERR_INVALID_KEY},
    {"get_ptr",
     [](slotwell_ex_header *m, const char *k, uint64_t n) {
         const uint8_t *v;
         uint64_t len;
         return slotwell_ex_get_ptr(m, k, n, &v, &len);
     },
     BYTEMAP_ERR_INVALID_ARGS, BYTEMAP_ERR_INVALID_KEY},
    {"contains",
     [](slotwell_ex_header *m, const char *k, uint64_t n) { return slotwell_ex_contains(m, k, n); },
     BYTEMAP_ERR_INVALID_ARGS, BYTEMAP_ERR_INVALID_KEY},
    {"pop",
     [](slotwell_ex_header *m, const char *k, uint64_t n) {
         return slotwell_ex_pop(m, k, n, 0, nullptr, nullptr);
     },
     BYTEMAP_ERR_INVALID_ARGS, BYTEMAP_ERR_INVALID_KEY},
    {"set",
     [](slotwell_ex_header *m, const char *k, uint64_t n) { return slotwell_ex_set(m, k, n, VALUE, 5, 0); },
     BYTEMAP_ERR_INVALID_KEY, BYTEMAP_ERR_INVALID_KEY},
    {"set_default",
     [](slotwell_ex_header *m, const char *k, uint64_t n) {
         return slotwell_ex_set_default(m, k, n, VALUE, 5, 0, nullptr, nullptr);
     },
     BYTEMAP_ERR_INVALID_KEY, BYTEMAP_ERR_INVALID_KEY},
    {"hash",
     [](slotwell_ex_header *m, const char *k, uint64_t n) {
         uint64_t h;
         return slotwell_hash(m, k, n, &h);
     },
     BYTEMAP_ERR_INVALID_KEY, BYTEMAP_ERR_INVALID_KEY},
};

// The log is attached after the one good set, so any event from the calls below would show. A null
// key is refused at length 0 and at length 7 alike. Size 1 and an empty log show that no refused
// call changed the map.
TEST(KeyChecks, NullEmptyAndNullMapPerRoutine) {
    allocator_home home(backend::plain_calloc);
    event_log log;
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    ASSERT_EQ(set(map.get(), "present", "x"), BYTEMAP_OK);
    log.attach(map.get());
    for (const key_check_case &c : KEY_CHECKS) {
        SCOPED_TRACE(c.routine);
        EXPECT_EQ(c.call(map.get(), nullptr, 0), c.null_key);
        EXPECT_EQ(c.call(map.get(), nullptr, 7), c.null_key);
        EXPECT_EQ(c.call(map.get(), "", 0), c.empty_key);
        if (std::strcmp(c.routine, "hash") != 0) {  // hashing without a map is unseeded
            EXPECT_EQ(c.call(nullptr, "present", 0), BYTEMAP_ERR_INVALID_ARGS);
        }
    }
    EXPECT_EQ(map->size, 1u);
    EXPECT_TRUE(log.events.empty());
}

// Slot capacity 4 and a 5-byte value show the order of the checks: a null key, then the value
// length, then an empty key, then the lookup. So a null key wins over the long value, the long
// value wins over "". set_default on the existing "k" refuses before touching out or the stored
// "abcd".
TEST(KeyChecks, ValueIsCheckedBeforeTheEmptyKeyAndTheLookup) {
    allocator_home home(backend::plain_calloc);
    map_ptr map(slotwell_ex_new(16, 4, home.schematic()));
    ASSERT_EQ(set(map.get(), "k", "abcd"), BYTEMAP_OK);
    const std::string too_long = "abcde";
    EXPECT_EQ(slotwell_ex_set(map.get(), nullptr, 0, bytes(too_long), 5, 0), BYTEMAP_ERR_INVALID_KEY);
    EXPECT_EQ(slotwell_ex_set(map.get(), "", 0, bytes(too_long), 5, 0), BYTEMAP_ERR_VALUE_TOO_LARGE);
    const uint8_t *out = nullptr;
    EXPECT_EQ(slotwell_ex_set_default(map.get(), "k", 1, bytes(too_long), 5, 0, &out, nullptr),
              BYTEMAP_ERR_VALUE_TOO_LARGE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(get(map.get(), "k"), "abcd");
}

// {'a', 0, 'b'} with length 3 and "a" by strlen are two keys, so size is 2. head is the 3-byte
// key, set first. Its copy is 4 bytes: a, 0, b and a closing 0.
TEST(KeyChecks, ExplicitLengthsKeepZeroBytesAndZeroMeansTerminated) {
    allocator_home home(backend::plain_calloc);
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    const char with_zero[] = {'a', '\0', 'b'};
    ASSERT_EQ(slotwell_ex_set(map.get(), with_zero, 3, bytes("zero"), 4, 0), BYTEMAP_OK);
    ASSERT_EQ(slotwell_ex_set(map.get(), "a", 0, bytes("plain"), 5, 0), BYTEMAP_OK);
    EXPECT_EQ(map->size, 2u);
    EXPECT_EQ(get(map.get(), std::string(with_zero, 3)), "zero");
    EXPECT_EQ(get(map.get(), "a"), "plain");
    uint8_t out[8] = {};
    ASSERT_EQ(slotwell_ex_get(map.get(), "a", 0, out), BYTEMAP_OK);
    EXPECT_EQ(std::memcmp(out, "plain", 5), 0);
    // The key copy is a block of key_len + 1 bytes whose last byte is 0.
    const slotwell_ex_entry *e = map->head;
    EXPECT_EQ(protocol_of(e->key)->size, 4u);
    EXPECT_EQ(std::memcmp(e->key, "a\0b\0", 4), 0);
}

// For each length from 1 to 40, every variant of the all-'x' key with one byte changed must miss.
// The clear starts each length with an empty map.
TEST(KeyChecks, KeysOfOneLengthDifferingInAnyOneByteAreDistinct) {
    allocator_home home(backend::plain_calloc);
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    for (size_t len = 1; len <= 40; ++len) {
        const std::string stored(len, 'x');
        ASSERT_EQ(set(map.get(), stored, "v"), BYTEMAP_OK);
        for (size_t pos = 0; pos < len; ++pos) {
            std::string other = stored;
            other[pos] = 'y';
            EXPECT_EQ(slotwell_ex_contains(map.get(), other.data(), len), BYTEMAP_ERR_NOT_FOUND)
                << "length " << len << ", byte " << pos;
        }
        EXPECT_EQ(slotwell_ex_contains(map.get(), stored.data(), len), BYTEMAP_OK);
        slotwell_ex_clear(map.get());
    }
}

// ---------------------------------------------------------------------------------------------
// Hash values: XXH3-64 of the key bytes seeded with the salt, pinned from python3-xxhash
// (xxhash.xxh3_64_intdigest(key, seed=salt)).

struct hash_case {
    std::string key;
    uint64_t salt;
    uint64_t expected;
};

// map->salt is written directly so each case hashes under its own seed. The set that follows must
// store the same hash in the new entry, the tail.
TEST(Hash, EqualsXxh3SeededWithTheSalt) {
    const hash_case cases[] = {
        {"abc", 5, 0x5599169c9856140b},
        {"abc", 0, 0x78af5f94892f3950},
        {"hello world", 0x9E3779B97F4A7C15, 0x53bbd0411bea0148},
        {std::string("a\0b", 3), 1, 0x8ebed4bebe43fbe0},
        {std::string(24, 'k'), 12345678901234567890u, 0x8d98a30fe9631c92},
        {"x", UINT64_MAX, 0x21aa458e79d58396},
    };
    allocator_home home(backend::plain_calloc);
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    for (const hash_case &c : cases) {
        SCOPED_TRACE(c.key);
        map->salt = c.salt;
        uint64_t h = 0;
        ASSERT_EQ(slotwell_hash(map.get(), c.key.data(), c.key.size(), &h), BYTEMAP_OK);
        EXPECT_EQ(h, c.expected);
        ASSERT_EQ(set(map.get(), c.key, "v"), BYTEMAP_OK);
        EXPECT_EQ(map->tail->hash, c.expected);
        slotwell_ex_clear(map.get());
    }
    // Without a map the hash is unseeded, equal to the "abc" case with salt 0. A null output
    // pointer is refused.
    uint64_t unseeded = 0;
    ASSERT_EQ(slotwell_hash(nullptr, "abc", 0, &unseeded), BYTEMAP_OK);
    EXPECT_EQ(unseeded, 0x78af5f94892f3950u);
    EXPECT_EQ(slotwell_hash(nullptr, "abc", 3, nullptr), BYTEMAP_ERR_INVALID_ARGS);
}

// ---------------------------------------------------------------------------------------------
// Entries by key and by value address

TEST(Find, TheLiveEntryOfAKeyOrNullAsTheLookupsRefuse) {
    // Popping "b" leaves a tombstone between "a" and "c". Each live entry is found by its copy's
    // explicit length and also by length 0, because the copy ends in a zero byte. Tombstones,
    // absent keys, "", a null key and a null map all give null.
    allocator_home home(backend::heap);
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(set(map.get(), k, std::string("v") + k), BYTEMAP_OK);
    ASSERT_EQ(pop(map.get(), "b"), BYTEMAP_OK);
    for (const slotwell_ex_entry *e = map->head; e; e = e->next) {
        SCOPED_TRACE(e->key);
        EXPECT_EQ(slotwell_ex_find(map.get(), e->key, e->key_len), e);
        EXPECT_EQ(slotwell_ex_find(map.get(), e->key, 0), e);  // NUL-terminated
    }
    EXPECT_EQ(slotwell_ex_find(map.get(), "b", 1), nullptr);  // popped: a tombstone
    EXPECT_EQ(slotwell_ex_find(map.get(), "absent", 6), nullptr);
    EXPECT_EQ(slotwell_ex_find(map.get(), "", 0), nullptr);
    EXPECT_EQ(slotwell_ex_find(map.get(), nullptr, 1), nullptr);
    EXPECT_EQ(slotwell_ex_find(nullptr, "a", 1), nullptr);
}

// A fetch ahead is only a hint: for every map, key and table size it leaves the map as it was,
// and it never follows a NULL map, table or key.
TEST(Prefetch, ChangesNothingAndTakesWhatTheLookupsRefuse) {
    // 65536 slots of 64 bytes is 4 MiB, checked to reach BYTEMAP_PREFETCH_FROM_BYTES, so both the
    // small and the large path run. tableless is value-initialized, so its table is null. The
    // cases cover each refusal and real keys; afterwards both maps must hold the same list and
    // values.
    allocator_home home(backend::heap);
    map_ptr small(slotwell_ex_new(16, 8, home.schematic()));
    map_ptr large(slotwell_ex_new(1u << 16, 8, home.schematic()));  // 4 MiB of slots
    ASSERT_GE(large->capacity * large->slot_size, BYTEMAP_PREFETCH_FROM_BYTES);
    for (slotwell_ex_header *m : {small.get(), large.get()})
        for (const char *k : {"a", "b", "c"}) ASSERT_EQ(set(m, k, std::string("v") + k), BYTEMAP_OK);
    slotwell_ex_header tableless{};
    const struct {
        const slotwell_ex_header *map;
        const char *key;
        uint64_t len;
    } cases[] = {{nullptr, "a", 1},         {&tableless, "a", 1},  {small.get(), nullptr, 1},
                 {large.get(), nullptr, 1}, {large.get(), "", 0},  {small.get(), "a", 1},
                 {large.get(), "a", 1},     {large.get(), "b", 0}, {large.get(), "absent", 6}};
    for (const auto &c : cases) slotwell_ex_prefetch(c.map, c.key, c.len);
    for (slotwell_ex_header *m : {small.get(), large.get()}) {
        EXPECT_EQ(keys_in_order(m), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(get(m, "b"), "vb");
    }
}

// 8-byte values make 64-byte slots (a power of two); 13-byte ones slots that are not even 8-aligned.
class EntryOf : public ::testing::TestWithParam<uint64_t> {};

// The parameter is the slot capacity, giving 64- or 69-byte slots. gone keeps the address of
// "gone"'s slot, so the tombstone left by the pop can be probed later. The log sees only the
// INSERT of "new" and the UPDATE of "kept". Each event's value pointer must map back to the entry
// whose key copy the event carried.
TEST_P(EntryOf, OnlyTheValueOfALiveEntryOfTheTable) {
    allocator_home home(backend::heap);
    event_log log;
    map_ptr map(slotwell_ex_new(16, GetParam(), home.schematic()));
    ASSERT_EQ(set(map.get(), "kept", "v"), BYTEMAP_OK);
    ASSERT_EQ(set(map.get(), "gone", "v"), BYTEMAP_OK);
    slotwell_ex_entry *gone = map->tail;
    log.attach(map.get());
    ASSERT_EQ(set(map.get(), "new", "v"), BYTEMAP_OK);
    ASSERT_EQ(set(map.get(), "kept", "w"), BYTEMAP_OK);
    for (const recorded_event &ev : log.events) {  // INSERT, then UPDATE
        SCOPED_TRACE(ev.key);
        const slotwell_ex_entry *e = slotwell_ex_entry_of(map.get(), ev.value_ptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->key, ev.key_ptr);
    }
    ASSERT_EQ(pop(map.get(), "gone"), BYTEMAP_OK);
    // "kept" was inserted first, and an update does not move it, so it is still the head.
    const uint8_t *kept = map->head->value;
    const uint8_t *table = reinterpret_cast<const uint8_t *>(map->table);
    const slotwell_ex_entry *never_used = nullptr;
    // Ends: 16 slots with two live and one tombstone have never-used slots left.
    for (uint64_t i = 0; !never_used; ++i)
        if (!slot(map.get(), i)->used && !slot(map.get(), i)->deleted) never_used = slot(map.get(), i);
    const uint8_t *not_values[] = {
        gone->value,        // a tombstone's
        never_used->value,  // a never-used slot's
        kept + 1,           // inside a value
        kept - 1,           // inside an entry's prefix
        table,              // the table's first byte, an entry's start
        map->table_end,     // past the table
        map->table_end + BYTEMAP_ENTRY_PREFIX,
        nullptr,
    };
    // Only the exact value start of a live entry inside the table maps to an entry. A tombstone or
    // never-used slot, a byte off either side, an entry's start, table_end and beyond, and null
    // all give null.
    for (const uint8_t *p : not_values)
        EXPECT_EQ(slotwell_ex_entry_of(map.get(), p), nullptr) << static_cast<const void *>(p);
    EXPECT_EQ(slotwell_ex_entry_of(map.get(), kept), map->head);
    EXPECT_EQ(slotwell_ex_entry_of(nullptr, kept), nullptr);
}

INSTANTIATE_TEST_SUITE_P(SlotCapacity, EntryOf, ::testing::Values(8, 13));

// ---------------------------------------------------------------------------------------------
// A new salt

TEST(SetSalt, FilesEveryEntryAgainUnderTheNewSaltInOneRebuild) {
    // The pop of key-2 leaves a tombstone. Setting a new salt rebuilds once, at the same capacity
    // 16: one REHASH with the caller's origin, no tombstone, the list order kept. Every stored
    // hash is recomputed as XXH3 under the new salt.
    allocator_home home(backend::heap);
    event_log log;
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    std::vector<std::string> keys;
    for (int i = 0; i < 6; ++i) {
        keys.push_back("key-" + std::to_string(i));
        ASSERT_EQ(set(map.get(), keys.back(), "v" + std::to_string(i)), BYTEMAP_OK);
    }
    ASSERT_EQ(pop(map.get(), "key-2"), BYTEMAP_OK);
    keys.erase(keys.begin() + 2);
    log.attach(map.get());
    // XOR with a nonzero constant always gives a salt other than the current one.
    const uint64_t salt = map->salt ^ 0x1234;
    ASSERT_EQ(slotwell_ex_set_salt(map.get(), salt, ORIGIN), BYTEMAP_OK);
    EXPECT_EQ(map->salt, salt);
    EXPECT_EQ(log.codes(), std::vector<uint32_t>{BYTEMAP_EVENT_REHASH});
    EXPECT_EQ(log.events[0].origin, ORIGIN);
    EXPECT_EQ(map->capacity, 16u);
    EXPECT_EQ(census(map.get()).tombstones, 0u);
    EXPECT_EQ(census(map.get()).unreachable, 0u);
    EXPECT_EQ(keys_in_order(map.get()), keys);
    for (const slotwell_ex_entry *e = map->head; e; e = e->next)
        EXPECT_EQ(e->hash, XXH3_64bits_withSeed(e->key, e->key_len, salt)) << e->key;
    // The value is "v" plus the key's suffix: key-4 holds "v4".
    for (const std::string &k : keys) EXPECT_EQ(get(map.get(), k), "v" + k.substr(4));

    // The same salt again, and any salt of a map without live entries: no rebuild, no event.
    log.forget();
    slotwell_ex_entry *table = map->table;
    ASSERT_EQ(slotwell_ex_set_salt(map.get(), salt, ORIGIN), BYTEMAP_OK);
    slotwell_ex_clear(map.get());
    // This drops the clear's CLEAR event, so the empty log covers the set_salt on the empty map.
    // The table pointer, saved before both calls, shows that neither the same salt nor the empty
    // map's new salt rebuilt.
    log.forget();
    ASSERT_EQ(slotwell_ex_set_salt(map.get(), 7, ORIGIN), BYTEMAP_OK);
    EXPECT_EQ(map->salt, 7u);
    EXPECT_EQ(map->table, table);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(slotwell_ex_set_salt(nullptr, 7, 0), BYTEMAP_ERR_INVALID_ARGS);
}

// The starve is scoped to the call, so the allocator is restored before the checks. A failed
// rebuild leaves the salt, the table, every stored hash and the log as they were.
TEST(SetSalt, ARebuildThatCannotAllocateLeavesSaltAndHashes) {
    allocator_home home(backend::heap);
    event_log log;
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(set(map.get(), "k" + std::to_string(i), "v"), BYTEMAP_OK);
    std::vector<uint64_t> hashes;
    for (const slotwell_ex_entry *e = map->head; e; e = e->next) hashes.push_back(e->hash);
    const uint64_t salt = map->salt;
    slotwell_ex_entry *table = map->table;
    log.attach(map.get());
    {
        starved_allocator starve(map->table);
        EXPECT_EQ(slotwell_ex_set_salt(map.get(), salt + 1, ORIGIN), BYTEMAP_ERR_NO_MEMORY);
    }
    EXPECT_EQ(map->salt, salt);
    EXPECT_EQ(map->table, table);
    std::vector<uint64_t> after;
    for (const slotwell_ex_entry *e = map->head; e; e = e->next) after.push_back(e->hash);
    EXPECT_EQ(after, hashes);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(get(map.get(), "k3"), "v");
}

// ---------------------------------------------------------------------------------------------
// Tombstones and probing

TEST(Tombstones, PopLeavesOneAndReinsertReusesTheFirstOnThePath) {
    // Four keys share home 5 in 16 slots. Three fill slots 5, 6 and 7, well under half, so there
    // is no growth. Popping k[0] and k[1] leaves tombstones in 5 and 6. Size drops to 1, but
    // occupied stays 3.
    allocator_home home(backend::heap);
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    const uint64_t h = 5;
    std::vector<std::string> k = keys_with_home(map.get(), h, 4);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(set(map.get(), k[i], "v" + std::to_string(i)), BYTEMAP_OK);
    ASSERT_EQ(slot(map.get(), h + 2)->used, 1);  // k[2] sits two slots past its home

    ASSERT_EQ(pop(map.get(), k[0]), BYTEMAP_OK);
    ASSERT_EQ(pop(map.get(), k[1]), BYTEMAP_OK);
    EXPECT_EQ(map->size, 1u);
    EXPECT_EQ(map->occupied, 3u);
    for (uint64_t i : {h, h + 1}) {
        const slotwell_ex_entry *t = slot(map.get(), i);
        EXPECT_EQ(t->deleted, 1);
        EXPECT_EQ(t->used, 0);
        // A tombstone keeps no key copy or hash.
        EXPECT_EQ(t->key, nullptr);
        EXPECT_EQ(t->hash, 0u);
    }
    // The lookup passes the tombstones to reach k[2].
    EXPECT_EQ(get(map.get(), k[2]), "v2");

    // Reinserting k[1] takes the first tombstone on its path, slot 5. The new k[3] takes the next,
    // slot 6, so occupied stays 3. Both join the list's tail, after k[2].
    ASSERT_EQ(set(map.get(), k[1], "again"), BYTEMAP_OK);
    EXPECT_EQ(map->tail, slot(map.get(), h));
    ASSERT_EQ(set(map.get(), k[3], "new"), BYTEMAP_OK);
    EXPECT_EQ(map->tail, slot(map.get(), h + 1));
    EXPECT_EQ(map->occupied, 3u);
    EXPECT_EQ(map->size, 3u);
    EXPECT_EQ(keys_in_order(map.get()), (std::vector<std::string>{k[2], k[1], k[3]}));
}

// A set view's pop takes the map's oldest entry each time: emptying a map that way costs each pop
// its own probe, a few slots on average at any size, and no walk over what went before.
TEST(Tombstones, EmptyingOldestFirstProbesAFewSlotsAPop) {
    // From capacity 0, that is the default 64, n keys are set and then popped oldest first. The
    // probe counter may rise by at most 3n in all, an average of three slots a pop, at 1000 and at
    // 20000 keys alike.
    for (const uint64_t n : {uint64_t{1000}, uint64_t{20000}}) {
        SCOPED_TRACE(n);
        allocator_home home(backend::heap);
        map_ptr map(slotwell_ex_new(0, 8, home.schematic()));
        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(set(map.get(), "k" + std::to_string(i), "v"), BYTEMAP_OK);
        const uint64_t before = detail::pop_slots_probed();
        for (uint64_t i = 0; i < n; ++i) {
            const slotwell_ex_entry *oldest = map->head;
            ASSERT_NE(oldest, nullptr);
            // Sets append and pops take the head, so the head is always the next key in set order.
            ASSERT_EQ(std::string(oldest->key, oldest->key_len), "k" + std::to_string(i));
            // The map's own key copy is passed as the key.
            ASSERT_EQ(slotwell_ex_pop(map.get(), oldest->key, oldest->key_len, ORIGIN, nullptr, nullptr),
                      BYTEMAP_OK);
        }
        EXPECT_EQ(map->head, nullptr);
        EXPECT_LE(detail::pop_slots_probed() - before, 3 * n);
    }
}

TEST(Tombstones, TableWithoutNeverUsedSlots) {
    allocator_home home(backend::heap);
    event_log log;
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    log.attach(map.get());
    for (int i = 0; i < 5; ++i) ASSERT_EQ(set(map.get(), "k" + std::to_string(i), "v"), BYTEMAP_OK);
    // Five live entries in five slots leave no never-used slot. A miss must still end, and end
    // with NOT_FOUND, before and after the pop makes a tombstone.
    ASSERT_EQ(slotwell_ex_rehash(map.get(), 5, ORIGIN), BYTEMAP_OK);  // every slot live
    EXPECT_EQ(slotwell_ex_contains(map.get(), "absent", 0), BYTEMAP_ERR_NOT_FOUND);
    ASSERT_EQ(pop(map.get(), "k2"), BYTEMAP_OK);  // one tombstone, no never-used slot
    EXPECT_EQ(slotwell_ex_contains(map.get(), "absent", 0), BYTEMAP_ERR_NOT_FOUND);
    log.forget();

    // The new key lands in the tombstone, so there is no rebuild, and occupied and capacity stay
    // 5.
    ASSERT_EQ(set(map.get(), "fills-the-tombstone", "v"), BYTEMAP_OK);
    EXPECT_EQ(map->capacity, 5u);
    EXPECT_EQ(map->occupied, 5u);
    EXPECT_EQ(log.codes(), std::vector<uint32_t>{BYTEMAP_EVENT_INSERT});
    EXPECT_EQ(census(map.get()).live, 5u);

    // Entirely live again: the next new key grows the table (5 -> 10, and 10 at occupied 5 again).
    log.forget();
    ASSERT_EQ(set(map.get(), "grows", "v"), BYTEMAP_OK);
    EXPECT_EQ(map->capacity, 20u);
    // One REHASH per rebuild, both before the INSERT.
    EXPECT_EQ(log.codes(),
              (std::vector<uint32_t>{BYTEMAP_EVENT_REHASH, BYTEMAP_EVENT_REHASH, BYTEMAP_EVENT_INSERT}));
    EXPECT_EQ(keys_in_order(map.get()),
              (std::vector<std::string>{"k0", "k1", "k3", "k4", "fills-the-tombstone", "grows"}));
}

// A 3-byte update overwrites only the first 3 bytes of the value. "abc11111" remains in the slot
// while value_len says 3. The key copy, the list order and occupied are unchanged. The UPDATE
// event carries the stored key copy, not caller_key's buffer, and a value pointer into the entry.
TEST(Update, ShorterValueKeepsKeyCopyOrderAndOldTailBytes) {
    allocator_home home(backend::plain_calloc);
    event_log log;
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    ASSERT_EQ(set(map.get(), "first", "11111111"), BYTEMAP_OK);
    ASSERT_EQ(set(map.get(), "second", "22222222"), BYTEMAP_OK);
    log.attach(map.get());
    slotwell_ex_entry *e = map->head;
    char *copy = e->key;
    const std::string caller_key = "first";

    ASSERT_EQ(set(map.get(), caller_key, "abc", ORIGIN), BYTEMAP_OK);
    EXPECT_EQ(e->value_len, 3u);
    EXPECT_EQ(get(map.get(), "first"), "abc");
    EXPECT_EQ(std::memcmp(e->value, "abc11111", 8), 0);
    EXPECT_EQ(e->key, copy);
    EXPECT_EQ(keys_in_order(map.get()), (std::vector<std::string>{"first", "second"}));
    ASSERT_EQ(log.events.size(), 1u);
    const recorded_event &ev = log.events[0];
    EXPECT_EQ(ev.event, BYTEMAP_EVENT_UPDATE);
    EXPECT_EQ(ev.key_ptr, copy);
    EXPECT_EQ(ev.key, "first");
    EXPECT_EQ(ev.value_ptr, e->value);
    EXPECT_EQ(ev.value, "abc");
    EXPECT_EQ(ev.origin, ORIGIN);
    EXPECT_EQ(map->occupied, 2u);
}

// On an existing key, set_default leaves the map alone and hands back the stored "old" by pointer
// and length, with no event. On a new key it inserts "fresh", points out at the tail entry's value
// and sends one INSERT with the new key copy.
TEST(SetDefault, ExistingKeyChangesNothingNewKeyInserts) {
    allocator_home home(backend::plain_calloc);
    event_log log;
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    ASSERT_EQ(set(map.get(), "k", "old"), BYTEMAP_OK);
    log.attach(map.get());
    const uint8_t *out = nullptr;
    uint64_t out_len = 0;
    ASSERT_EQ(slotwell_ex_set_default(map.get(), "k", 0, bytes("new"), 3, ORIGIN, &out, &out_len),
              BYTEMAP_OK);
    EXPECT_EQ(out, map->head->value);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), out_len), "old");
    EXPECT_TRUE(log.events.empty());

    ASSERT_EQ(slotwell_ex_set_default(map.get(), "n", 0, bytes("fresh"), 5, ORIGIN, &out, &out_len),
              BYTEMAP_OK);
    EXPECT_EQ(out, map->tail->value);
    EXPECT_EQ(out_len, 5u);
    EXPECT_EQ(log.codes(), std::vector<uint32_t>{BYTEMAP_EVENT_INSERT});
    EXPECT_EQ(log.events[0].key_ptr, map->tail->key);
    EXPECT_EQ(log.events[0].origin, ORIGIN);
}

// ---------------------------------------------------------------------------------------------
// Rehash

struct rehash_case {
    const char *what;
    // Placeholders resolved once the fixture's live count is known: 11 after the pop, so 10 for
    // one below.
    uint64_t capacity;  // UINT64_MAX - 1: the live count; UINT64_MAX - 2: one below it
    int rc;
};

class Rehash : public ::testing::TestWithParam<rehash_case> {};

// Slot capacity 64 gives 120-byte slots. The 12 sets and one pop leave 11 live entries and 12
// occupied slots. before records each entry's hash and key-copy pointer in list order.
TEST_P(Rehash, MovesEntriesOrRefusesUnchanged) {
    const rehash_case &c = GetParam();
    allocator_home home(backend::heap);
    event_log log;
    // 120-byte slots: MAX_BYTEMAP_CAPACITY of them need more than 2^64 bytes.
    map_ptr map(slotwell_ex_new(64, 64, home.schematic()));
    std::vector<std::string> keys;
    for (int i = 0; i < 12; ++i) {
        keys.push_back("key-" + std::to_string(i));
        ASSERT_EQ(set(map.get(), keys.back(), "v" + std::to_string(i)), BYTEMAP_OK);
    }
    ASSERT_EQ(pop(map.get(), "key-3"), BYTEMAP_OK);
    keys.erase(keys.begin() + 3);
    const uint64_t n = c.capacity == UINT64_MAX - 1   ? map->size
                       : c.capacity == UINT64_MAX - 2 ? map->size - 1
                                                      : c.capacity;
    std::vector<std::pair<uint64_t, char *>> before;
    for (const slotwell_ex_entry *e = map->head; e; e = e->next) before.emplace_back(e->hash, e->key);
    slotwell_ex_entry *old_table = map->table;
    const uint64_t salt = map->salt;
    log.attach(map.get());

    if (c.rc != BYTEMAP_OK) {
        // The counter listens on the table block, the template for a new table, to show that a
        // refusal allocates nothing.
        alloc_counter allocs(protocol_of(map->table));
        ASSERT_EQ(slotwell_ex_rehash(map.get(), n, ORIGIN), c.rc);
        EXPECT_EQ(allocs.count, 0);
        EXPECT_EQ(map->table, old_table);
        EXPECT_EQ(map->capacity, 64u);
        EXPECT_EQ(map->occupied, 12u);
        EXPECT_TRUE(log.events.empty());
    } else {
        // A successful rehash drops the tombstone, so occupied becomes size, 11, and table_end
        // follows the new capacity.
        ASSERT_EQ(slotwell_ex_rehash(map.get(), n, ORIGIN), BYTEMAP_OK);
        EXPECT_EQ(map->capacity, n);
        EXPECT_EQ(map->occupied, map->size);
        const slot_census c = census(map.get());
        EXPECT_EQ(c.tombstones, 0u);
        EXPECT_EQ(c.unreachable, 0u);
        EXPECT_EQ(map->table_end, reinterpret_cast<uint8_t *>(map->table) + n * map->slot_size);
        EXPECT_EQ(log.codes(), std::vector<uint32_t>{BYTEMAP_EVENT_REHASH});
        EXPECT_EQ(log.events[0].origin, ORIGIN);
        // Hashes and key copies move with their entries: nothing was hashed or copied again.
        std::vector<std::pair<uint64_t, char *>> after;
        for (const slotwell_ex_entry *e = map->head; e; e = e->next) after.emplace_back(e->hash, e->key);
        EXPECT_EQ(after, before);
    }
    EXPECT_EQ(map->salt, salt);
    EXPECT_EQ(keys_in_order(map.get()), keys);
    for (const std::string &k : keys) EXPECT_EQ(get(map.get(), k), "v" + k.substr(4));
}

// MAX slots of 120 bytes pass 2^64, so that case is refused as bad arguments before allocating.
// Compare NewCapacity, where MAX with 1-byte slots passed the range check. Rehashing to 64 at 64
// rebuilds the table and drops the tombstone.
INSTANTIATE_TEST_SUITE_P(
    Table, Rehash,
    ::testing::Values(rehash_case{"to_the_live_count", UINT64_MAX - 1, BYTEMAP_OK},
                      rehash_case{"to_a_non_power_of_two", 37, BYTEMAP_OK},
                      rehash_case{"to_the_same_capacity_compacts", 64, BYTEMAP_OK},
                      rehash_case{"growing", 1024, BYTEMAP_OK},
                      rehash_case{"to_zero", 0, BYTEMAP_ERR_INVALID_ARGS},
                      rehash_case{"below_the_live_count", UINT64_MAX - 2, BYTEMAP_ERR_INVALID_ARGS},
                      rehash_case{"above_max", MAX_BYTEMAP_CAPACITY + 1, BYTEMAP_ERR_INVALID_ARGS},
                      // MAX slots of 64 bytes need more than 2^64 bytes.
                      rehash_case{"table_beyond_64_bits", MAX_BYTEMAP_CAPACITY, BYTEMAP_ERR_INVALID_ARGS}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(Rehash, NullMap) { EXPECT_EQ(slotwell_ex_rehash(nullptr, 16, 0), BYTEMAP_ERR_INVALID_ARGS); }

TEST(Rehash, CollidingKeysKeepInsertionOrderInSlots) {
    allocator_home home(backend::plain_calloc);
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    // Three keys with home 15 in 16 slots, inserted without growth.
    std::vector<std::string> k = keys_with_home(map.get(), 15, 3);
    for (const std::string &key : k) ASSERT_EQ(set(map.get(), key, "v"), BYTEMAP_OK);
    // All three share their home in 16 slots and so in 8; the older key gets the earlier slot,
    // wrapping past the end.
    ASSERT_EQ(slotwell_ex_rehash(map.get(), 8, 0), BYTEMAP_OK);
    // 8 divides 16, so a hash that is 15 mod 16 is 7 mod 8. The three keys then sit in slots 7, 0
    // and 1, oldest first.
    const uint64_t home8 = home_of(map.get(), k[0]);
    for (size_t i = 0; i < k.size(); ++i) {
        const slotwell_ex_entry *e = slot(map.get(), (home8 + i) % 8);
        ASSERT_EQ(e->used, 1);
        EXPECT_EQ(std::string(e->key, e->key_len), k[i]);
    }
}

// A table past the cache is rehashed from a gathered copy of its list: the placement must be
// the one the list gives, entry by entry (older keys first at each home), also with tombstones
// and popped entries in the list's history.
TEST(Rehash, LargeTablesPlaceEntriesInListOrder) {
    allocator_home home(backend::plain_calloc);
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    const int n = 30000;
    // Multiplying by 7919 spreads the key names; growth on the way takes the table well past the
    // cache.
    for (int i = 0; i < n; ++i) ASSERT_EQ(set(map.get(), "key-" + std::to_string(i * 7919), "v"), BYTEMAP_OK);
    // Pops every third key, 10000 of them, leaving tombstones and a list with entries removed from
    // its middle.
    for (int i = 0; i < n; i += 3) ASSERT_EQ(pop(map.get(), "key-" + std::to_string(i * 7919)), BYTEMAP_OK);
    // The initializer list is evaluated once, before the first rehash: a rebuild at the current
    // capacity, then one at double it.
    for (uint64_t capacity : {map->capacity, 2 * map->capacity}) {
        ASSERT_EQ(slotwell_ex_rehash(map.get(), capacity, 0), BYTEMAP_OK);
        expect_placement_of_a_rehash(map.get());
    }
}

// A rebuilt table is written slot by slot and is not zeroed first, so a table that comes from a
// reused heap block starts out full of what the block's last user left. After the growths (and
// the rebuilds at the same capacity that tombstones bring) the table must hold exactly the
// placement of a rehash, every other slot all zeros, and the list must be the insertion order.
struct dirty_growth_case {
    const char *name;
    int keys;
    int pop_every;  // 0: no pops
};

class DirtyGrowth : public ::testing::TestWithParam<dirty_growth_case> {};

// Before the map exists, blocks of 16, 32, 64 and more slots of 64 bytes are filled with 0xA5 and
// freed. This goes up to 8 * keys + 16 slots: for 200 keys, 16 to 1024, seven blocks. The heap
// back end may then hand those dirty blocks to the map's tables.
TEST_P(DirtyGrowth, TableFromReusedBlocksEqualsARehashsPlacement) {
    const dirty_growth_case &c = GetParam();
    allocator_home home(backend::heap);
    // Blocks of every table size the map will ask for, filled with garbage and freed to the bins.
    std::vector<void *> dirty;
    for (uint64_t cap = 16; cap <= 8 * static_cast<uint64_t>(c.keys) + 16; cap *= 2) {
        void *block = c_ap_alloc_from(cap * 64, home.schematic());
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xA5, cap * 64);
        dirty.push_back(block);
    }
    for (void *block : dirty) c_ap_free(block);

    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    std::vector<std::string> expected_order;
    for (int i = 0; i < c.keys; ++i) {
        const std::string key = "key-" + std::to_string(i * 7919);
        ASSERT_EQ(set(map.get(), key, "v" + std::to_string(i)), BYTEMAP_OK);
        expected_order.push_back(key);
        // With pop_every 3, each key with i divisible by 3 is popped right after its set, leaving
        // a tombstone.
        if (c.pop_every && i % c.pop_every == 0) {
            ASSERT_EQ(pop(map.get(), key), BYTEMAP_OK);
            expected_order.pop_back();
        }
    }
    // One more growth with the tombstones in the table, so that the last rebuild drops them.
    const uint64_t before = map->capacity;
    // Sets grow-N keys until the capacity changes, so the last rebuild is a growth with tombstones
    // present.
    for (int i = 0; map->capacity == before; ++i) {
        const std::string key = "grow-" + std::to_string(i);
        ASSERT_EQ(set(map.get(), key, "g"), BYTEMAP_OK);
        expected_order.push_back(key);
    }
    expect_placement_of_a_rehash(map.get());
    EXPECT_EQ(keys_in_order(map.get()), expected_order);
    // After that growth no tombstone is left, so every slot that is not live must be all zero
    // bytes: no 0xA5 may remain.
    const std::vector<uint8_t> zeros(map->slot_size, 0);
    for (uint64_t i = 0; i < map->capacity; ++i) {
        if (slot(map.get(), i)->used) continue;
        ASSERT_EQ(std::memcmp(slot(map.get(), i), zeros.data(), zeros.size()), 0) << "slot " << i;
    }
    // Checks every 97th key's value, skipping those that were popped.
    for (int i = 0; i < c.keys; i += 97) {
        const std::string key = "key-" + std::to_string(i * 7919);
        if (c.pop_every && i % c.pop_every == 0) continue;
        EXPECT_EQ(get(map.get(), key), "v" + std::to_string(i)) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DirtyGrowth,
                         ::testing::Values(dirty_growth_case{"small_tables", 200, 0},
                                           dirty_growth_case{"small_tables_with_pops", 200, 3},
                                           dirty_growth_case{"large_tables", 40000, 0},
                                           dirty_growth_case{"large_tables_with_pops", 40000, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Failed allocations

class Failures : public ::testing::TestWithParam<backend> {};

// The starve covers the table block, from which the new key's copy is allocated, on each back end.
// set and set_default both fail at a never-used slot and leave no trace: size and occupied stay 1,
// there is no tombstone and no event. Once restored, the same set succeeds.
TEST_P(Failures, KeyCopyAtANeverUsedSlotChangesNothing) {
    allocator_home home(GetParam());
    event_log log;
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    ASSERT_EQ(set(map.get(), "present", "v"), BYTEMAP_OK);
    log.attach(map.get());
    {
        starved_allocator starve(map->table);
        EXPECT_EQ(set(map.get(), "absent", "v"), BYTEMAP_ERR_NO_MEMORY);
        EXPECT_EQ(slotwell_ex_set_default(map.get(), "absent", 0, bytes("v"), 1, 0, nullptr, nullptr),
                  BYTEMAP_ERR_NO_MEMORY);
    }
    EXPECT_EQ(map->size, 1u);
    EXPECT_EQ(map->occupied, 1u);
    EXPECT_EQ(census(map.get()).live, 1u);
    EXPECT_EQ(census(map.get()).tombstones, 0u);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(set(map.get(), "absent", "v"), BYTEMAP_OK);
    EXPECT_EQ(map->occupied, 2u);
}

// "gone" would reuse its own tombstone. When the copy fails, the slot stays deleted and unused,
// and occupied stays 1.
TEST_P(Failures, KeyCopyAtATombstoneKeepsTheTombstone) {
    allocator_home home(GetParam());
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    ASSERT_EQ(set(map.get(), "gone", "v"), BYTEMAP_OK);
    slotwell_ex_entry *t = map->head;
    ASSERT_EQ(pop(map.get(), "gone"), BYTEMAP_OK);
    {
        starved_allocator starve(map->table);
        EXPECT_EQ(set(map.get(), "gone", "v"), BYTEMAP_ERR_NO_MEMORY);
    }
    EXPECT_EQ(t->deleted, 1);
    EXPECT_EQ(t->used, 0);
    EXPECT_EQ(map->size, 0u);
    EXPECT_EQ(map->occupied, 1u);
}

// With 8 of 16 slots full, the ninth key needs a new table, and the starved allocator refuses it.
// The explicit rehash is refused too, and the old table, its capacity and its contents stay.
TEST_P(Failures, GrowthThatCannotAllocateInsertsNothing) {
    allocator_home home(GetParam());
    event_log log;
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(set(map.get(), "k" + std::to_string(i), "v"), BYTEMAP_OK);
    log.attach(map.get());
    slotwell_ex_entry *table = map->table;
    {
        starved_allocator starve(map->table);
        EXPECT_EQ(set(map.get(), "ninth", "v"), BYTEMAP_ERR_NO_MEMORY);
        EXPECT_EQ(slotwell_ex_rehash(map.get(), 64, 0), BYTEMAP_ERR_NO_MEMORY);
    }
    EXPECT_EQ(map->table, table);
    EXPECT_EQ(map->capacity, 16u);
    EXPECT_EQ(map->size, 8u);
    EXPECT_EQ(get(map.get(), "ninth"), "<absent>");
    EXPECT_TRUE(log.events.empty());
}

// The growth succeeds; the new table's allocator then refuses the key copy. The growth stays.
TEST_P(Failures, KeyCopyAfterAGrowthKeepsTheGrowth) {
    allocator_home home(GetParam());
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(set(map.get(), "k" + std::to_string(i), "v"), BYTEMAP_OK);
    // On REHASH the callback starves map->table, which by then is the new table. So the growth
    // succeeds, and the key copy that follows fails.
    struct starver {
        slotwell_ex_header *map;
        std::unique_ptr<starved_allocator> starve;
    } state{map.get(), nullptr};
    attach_callback(
        map.get(),
        [](uint32_t event, const char *, uint64_t, const uint8_t *, uint64_t, uint64_t, void *user_data) {
            auto *s = static_cast<starver *>(user_data);
            if (event == BYTEMAP_EVENT_REHASH) s->starve = std::make_unique<starved_allocator>(s->map->table);
        },
        &state);

    EXPECT_EQ(set(map.get(), "ninth", "v"), BYTEMAP_ERR_NO_MEMORY);
    ASSERT_NE(state.starve, nullptr);
    // Restores the new table's header before the checks and before the map frees it.
    state.starve.reset();
    // The growth to 32 stays, without the ninth key; the rebuild left no tombstone, so occupied is
    // 8.
    EXPECT_EQ(map->capacity, 32u);
    EXPECT_EQ(map->size, 8u);
    EXPECT_EQ(map->occupied, 8u);
    EXPECT_EQ(census(map.get()).live, 8u);
    EXPECT_EQ(get(map.get(), "ninth"), "<absent>");
}

INSTANTIATE_TEST_SUITE_P(Backends, Failures,
                         ::testing::Values(backend::heap, backend::shm, backend::plain_calloc),
                         [](const auto &info) { return std::string(backend_name(info.param)); });

// ---------------------------------------------------------------------------------------------
// Pointers that the caller took from the map itself

TEST(OwnPointers, ValueAndKeyFromTheTableSurviveTheGrowthTheyCause) {
    // v points into k3's slot, and the set it feeds grows 16 to 32, which replaces that table.
    // "copied" must still read "value-3".
    allocator_home home(backend::plain_calloc);
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(set(map.get(), "k" + std::to_string(i), "value-" + std::to_string(i)), BYTEMAP_OK);
    const uint8_t *v = nullptr;
    uint64_t len = 0;
    ASSERT_EQ(slotwell_ex_get_ptr(map.get(), "k3", 0, &v, &len), BYTEMAP_OK);
    ASSERT_EQ(slotwell_ex_set(map.get(), "copied", 0, v, len, 0), BYTEMAP_OK);  // grows 16 -> 32
    EXPECT_EQ(map->capacity, 32u);
    EXPECT_EQ(get(map.get(), "copied"), "value-3");

    // Sets k9 to k15 until occupied is 16, half of 32, so that the next new key grows the table.
    for (int i = 9; map->occupied * 2 < map->capacity; ++i)
        ASSERT_EQ(set(map.get(), "k" + std::to_string(i), "v"), BYTEMAP_OK);
    ASSERT_EQ(slotwell_ex_get_ptr(map.get(), "k5", 0, &v, &len), BYTEMAP_OK);
    const char *key_in_table = reinterpret_cast<const char *>(v);
    // Key and value are both the 7 bytes of k5's value, inside the table the growth to 64
    // replaces. The new key "value-5" must map to "value-5".
    ASSERT_EQ(slotwell_ex_set(map.get(), key_in_table, len, v, len, 0), BYTEMAP_OK);  // grows
    EXPECT_EQ(map->capacity, 64u);
    EXPECT_EQ(get(map.get(), "value-5"), "value-5");
}

// The key passed is the map's own copy, which the pop releases. The DELETE event must still carry
// the bytes "walked", which the log copies during the call. DELETE has no value pointer.
TEST(OwnPointers, PopByTheStoredKeyCopyHandsLiveBytesToTheEvent) {
    allocator_home home(backend::plain_calloc);
    event_log log;
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    ASSERT_EQ(set(map.get(), "walked", "v"), BYTEMAP_OK);
    log.attach(map.get());
    const slotwell_ex_entry *e = map->head;
    ASSERT_EQ(slotwell_ex_pop(map.get(), e->key, e->key_len, ORIGIN, nullptr, nullptr), BYTEMAP_OK);
    ASSERT_EQ(log.codes(), std::vector<uint32_t>{BYTEMAP_EVENT_DELETE});
    EXPECT_EQ(log.events[0].key, "walked");
    EXPECT_EQ(log.events[0].value_ptr, nullptr);
    EXPECT_EQ(log.events[0].origin, ORIGIN);
}

// The pop copies "two" and its length 3 into dst. The DELETE event carries the caller's key array
// itself, not the stored copy. A second pop is NOT_FOUND and sends nothing. Popping the rest
// leaves head and tail null.
TEST(Pop, CopiesValueAndLengthAndSendsTheCallersKey) {
    allocator_home home(backend::plain_calloc);
    event_log log;
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    ASSERT_EQ(set(map.get(), "a", "one"), BYTEMAP_OK);
    ASSERT_EQ(set(map.get(), "b", "two"), BYTEMAP_OK);
    ASSERT_EQ(set(map.get(), "c", "three"), BYTEMAP_OK);
    log.attach(map.get());
    const char key[] = "b";
    uint8_t dst[8] = {};
    uint64_t len = 0;
    ASSERT_EQ(slotwell_ex_pop(map.get(), key, 0, ORIGIN, dst, &len), BYTEMAP_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dst), len), "two");
    EXPECT_EQ(log.events.at(0).key_ptr, key);
    EXPECT_EQ(log.events.at(0).key, "b");
    EXPECT_EQ(keys_in_order(map.get()), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(slotwell_ex_pop(map.get(), key, 0, ORIGIN, dst, &len), BYTEMAP_ERR_NOT_FOUND);
    EXPECT_EQ(log.events.size(), 1u);
    ASSERT_EQ(pop(map.get(), "a"), BYTEMAP_OK);
    ASSERT_EQ(pop(map.get(), "c"), BYTEMAP_OK);
    EXPECT_EQ(map->head, nullptr);
    EXPECT_EQ(map->tail, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Clear, free and the callback walk

TEST(Events, ClearOfAnEmptyAndAFilledMap) {
    // Even an empty map's clear sends CLEAR, with origin BYTEMAP_ORIGIN_MAP and a null key. A
    // filled clear keeps table, salt and capacity, zeroes the counts and the list, and leaves
    // every table byte, tombstone included, at zero. The map still takes a set afterwards.
    allocator_home home(backend::heap);
    event_log log;
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    log.attach(map.get());
    slotwell_ex_clear(map.get());
    ASSERT_EQ(log.codes(), std::vector<uint32_t>{BYTEMAP_EVENT_CLEAR});
    EXPECT_EQ(log.events[0].origin, BYTEMAP_ORIGIN_MAP);
    EXPECT_EQ(log.events[0].key_ptr, nullptr);

    for (int i = 0; i < 6; ++i) ASSERT_EQ(set(map.get(), "k" + std::to_string(i), "v"), BYTEMAP_OK);
    ASSERT_EQ(pop(map.get(), "k1"), BYTEMAP_OK);
    slotwell_ex_entry *table = map->table;
    const uint64_t salt = map->salt;
    log.forget();
    slotwell_ex_clear(map.get());
    EXPECT_EQ(log.codes(), std::vector<uint32_t>{BYTEMAP_EVENT_CLEAR});
    EXPECT_EQ(map->table, table);
    EXPECT_EQ(map->salt, salt);
    EXPECT_EQ(map->capacity, 16u);
    EXPECT_EQ(map->size, 0u);
    EXPECT_EQ(map->occupied, 0u);
    EXPECT_EQ(map->head, nullptr);
    EXPECT_EQ(map->tail, nullptr);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(map->table);
    EXPECT_TRUE(
        std::all_of(raw, static_cast<const uint8_t *>(map->table_end), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(get(map.get(), "k0"), "<absent>");
    EXPECT_EQ(set(map.get(), "k0", "back"), BYTEMAP_OK);
}

// A large map's clear hands its key copies back highest address first, so the next fill of the
// same allocator takes them lowest first: one after another in memory, whatever the slot order
// the clear found them in. Every copy comes back to the refill, none is lost or taken twice. The C
// runtime's blocks (calloc) follow no order of ours; their map must only work on.
class Clear : public ::testing::TestWithParam<backend> {};

// Every key is "key-" plus six digits, so every copy is a block of one size. The refill sets the
// keys in reverse order. On heap and shm, the refill's copies must rise in address along the list,
// hold no address twice and be the same set as the first fill's. calloc stops after the size and
// lookup checks.
TEST_P(Clear, ARefillTakesTheLargeMapsKeyCopiesInAddressOrder) {
    allocator_home home(GetParam());
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    const int n = 20000;  // a table past the cache; keys of one length share one bin
    auto key = [](int i) {
        char k[16];
        // Mixes the key order by multiplying by 7919 modulo 1000003; size equal to n confirms that
        // the n keys are distinct.
        std::snprintf(k, sizeof k, "key-%06d", (i * 7919) % 1000003);
        return std::string(k);
    };
    auto copies_in_order = [&] {
        std::vector<uintptr_t> out;
        for (const slotwell_ex_entry *e = map->head; e; e = e->next)
            out.push_back(reinterpret_cast<uintptr_t>(e->key));
        return out;
    };
    for (int i = 0; i < n; ++i) ASSERT_EQ(set(map.get(), key(i), "v"), BYTEMAP_OK);
    std::vector<uintptr_t> first = copies_in_order();
    slotwell_ex_clear(map.get());
    for (int i = 0; i < n; ++i) ASSERT_EQ(set(map.get(), key(n - 1 - i), "w"), BYTEMAP_OK);
    const std::vector<uintptr_t> refill = copies_in_order();
    EXPECT_EQ(get(map.get(), key(123)), "w");
    EXPECT_EQ(map->size, static_cast<uint64_t>(n));
    if (GetParam() == backend::plain_calloc) return;
    EXPECT_TRUE(std::is_sorted(refill.begin(), refill.end()));
    EXPECT_EQ(std::adjacent_find(refill.begin(), refill.end()), refill.end());
    std::sort(first.begin(), first.end());
    EXPECT_EQ(refill, first);
}

INSTANTIATE_TEST_SUITE_P(Backends, Clear,
                         ::testing::Values(backend::heap, backend::shm, backend::plain_calloc),
                         [](const auto &info) { return std::string(backend_name(info.param)); });

// A raw pointer, since the test frees the map itself. log is declared first, so it outlives the
// DESTROY it records. The witness checks at DESTROY that its node still points at itself and at
// the witness. CLEAR must come first, and both events carry the map origin.
TEST(Events, FreeSendsClearThenDestroyWhileTheNodesStillExist) {
    allocator_home home(backend::heap);
    event_log log;
    slotwell_ex_header *map = slotwell_ex_new(16, 8, home.schematic());
    ASSERT_EQ(set(map, "k", "v"), BYTEMAP_OK);
    log.attach(map);
    // A second registrant reads its own node at DESTROY; a node released before DESTROY would be
    // a use after free (AddressSanitizer) and a wrong handle here.
    struct witness {
        callback_node *node = nullptr;
        bool node_intact_at_destroy = false;
    } w;
    w.node = attach_callback(
        map,
        [](uint32_t event, const char *, uint64_t, const uint8_t *, uint64_t, uint64_t, void *user_data) {
            auto *wit = static_cast<witness *>(user_data);
            if (event == BYTEMAP_EVENT_DESTROY)
                wit->node_intact_at_destroy = wit->node->handle == wit->node && wit->node->user_data == wit;
        },
        &w);
    slotwell_ex_free(map);
    EXPECT_EQ(log.codes(), (std::vector<uint32_t>{BYTEMAP_EVENT_CLEAR, BYTEMAP_EVENT_DESTROY}));
    EXPECT_EQ(log.events[0].origin, BYTEMAP_ORIGIN_MAP);
    EXPECT_EQ(log.events[1].origin, BYTEMAP_ORIGIN_MAP);
    EXPECT_TRUE(w.node_intact_at_destroy);
}

// The table is freed and nulled by hand. Clear then sends nothing, set and pop are refused as bad
// arguments, and free sends DESTROY alone.
TEST(Events, FreeOfAMapWithoutTableSendsOnlyDestroy) {
    allocator_home home(backend::plain_calloc);
    event_log log;
    slotwell_ex_header *map = slotwell_ex_new(16, 8, home.schematic());
    c_ap_free(map->table);
    map->table = nullptr;
    log.attach(map);
    slotwell_ex_clear(map);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(set(map, "k", "v"), BYTEMAP_ERR_INVALID_ARGS);
    EXPECT_EQ(pop(map, "k"), BYTEMAP_ERR_INVALID_ARGS);
    slotwell_ex_free(map);
    EXPECT_EQ(log.codes(), std::vector<uint32_t>{BYTEMAP_EVENT_DESTROY});
}

TEST(Events, NullMapIsANoOp) {
    slotwell_ex_clear(nullptr);
    slotwell_ex_free(nullptr);
    slotwell_ex_notify(BYTEMAP_EVENT_CLEAR, nullptr, nullptr, 0, nullptr, 0, 0);
    EXPECT_EQ(slotwell_ex_clone(nullptr, nullptr), nullptr);
}

// The list runs first, silent, quit, last, as the check of next links below shows. quit unlinks
// and frees its own node during the INSERT walk, yet last still hears INSERT. By DELETE quit's
// node is gone, so quit is called once. The node with no function is skipped, and afterwards
// silent links straight to last.
TEST(Events, WalkInRegistrationOrderSkipsNullFnAndLetsACallbackFreeItsOwnNode) {
    allocator_home home(backend::plain_calloc);
    event_log first;
    event_log last;
    map_ptr map(slotwell_ex_new(16, 8, home.schematic()));
    first.attach(map.get());
    callback_node *silent = attach_callback(map.get(), nullptr, nullptr);
    // Unlinks and frees its own node at its first event, as a view does when it unbinds.
    struct leaver {
        slotwell_ex_header *map;
        callback_node *node;
        int calls = 0;
    } quit{map.get(), nullptr};
    quit.node = attach_callback(
        map.get(),
        [](uint32_t, const char *, uint64_t, const uint8_t *, uint64_t, uint64_t, void *user_data) {
            auto *q = static_cast<leaver *>(user_data);
            q->calls += 1;
            callback_node **link = &q->map->callbacks;
            while (*link != q->node) link = &(*link)->next;
            *link = q->node->next;
            std::free(q->node);
        },
        &quit);
    last.attach(map.get());

    ASSERT_EQ(set(map.get(), "k", "v", ORIGIN), BYTEMAP_OK);
    ASSERT_EQ(pop(map.get(), "k", ORIGIN), BYTEMAP_OK);
    EXPECT_EQ(quit.calls, 1);
    EXPECT_EQ(first.codes(), (std::vector<uint32_t>{BYTEMAP_EVENT_INSERT, BYTEMAP_EVENT_DELETE}));
    EXPECT_EQ(last.codes(), first.codes());
    EXPECT_EQ(map->callbacks->next, silent);
    EXPECT_EQ(silent->next->user_data, &last);
}

// ---------------------------------------------------------------------------------------------
// Clone

struct clone_case {
    backend source;
    backend target;
};

class Clone : public ::testing::TestWithParam<clone_case> {};

// The source holds d, a and b after "c" is popped, rehashed to 4 slots. The clone keeps salt, slot
// capacity and list order, copies no callbacks and sends nothing to the source's log. The three
// entries come to 16 slots, not the source's 4. The clone's key copies are new blocks whose back
// end matches the clone's table and the target schematic's heap and shm context.
TEST_P(Clone, SmallMapKeepsSaltAndOrderInTheHandlesAllocator) {
    allocator_home source_home(GetParam().source);
    allocator_home target_home(GetParam().target);
    event_log log;
    map_ptr source(slotwell_ex_new(16, 8, source_home.schematic()));
    for (const char *k : {"d", "a", "c", "b"})
        ASSERT_EQ(set(source.get(), k, std::string("value-") + k), BYTEMAP_OK);
    ASSERT_EQ(pop(source.get(), "c"), BYTEMAP_OK);
    ASSERT_EQ(slotwell_ex_rehash(source.get(), 4, 0), BYTEMAP_OK);
    log.attach(source.get());

    map_ptr copy(slotwell_ex_clone(source.get(), target_home.schematic()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->capacity, 16u);
    EXPECT_EQ(copy->salt, source->salt);
    EXPECT_EQ(copy->slot_capacity, 8u);
    EXPECT_EQ(copy->callbacks, nullptr);
    EXPECT_EQ(keys_in_order(copy.get()), (std::vector<std::string>{"d", "a", "b"}));
    for (const char *k : {"d", "a", "b"}) EXPECT_EQ(get(copy.get(), k), std::string("value-") + k);
    EXPECT_TRUE(log.events.empty());
    const allocator_protocol *table = protocol_of(copy->table);
    const allocator_protocol *key = protocol_of(copy->head->key);
    EXPECT_NE(copy->head->key, source->head->key);
    EXPECT_EQ(key->with_shm, table->with_shm);
    EXPECT_EQ(key->with_freelist, table->with_freelist);
    EXPECT_EQ(key->heap, target_home.schematic()->heap);
    EXPECT_EQ(key->shm_ctx, target_home.schematic()->shm_ctx);
}

INSTANTIATE_TEST_SUITE_P(Backends, Clone,
                         ::testing::Values(clone_case{backend::heap, backend::heap},
                                           clone_case{backend::heap, backend::plain_calloc},
                                           clone_case{backend::shm, backend::heap},
                                           clone_case{backend::plain_calloc, backend::shm}),
                         [](const auto &info) {
                             return std::string(backend_name(info.param.source)) + "_to_" +
                                    backend_name(info.param.target);
                         });

// ---------------------------------------------------------------------------------------------
// Sequence ids

uint64_t seq_id_seeded(uint64_t address, int pid) {
    // Reference value: XXH3 of the address's 8 bytes, seeded with the pid sign-extended to 64
    // bits.
    return XXH3_64bits_withSeed(&address, 8, static_cast<uint64_t>(static_cast<int64_t>(pid)));
}

// In one process an address always gives the same id, equal to the reference under getpid(), and
// the six addresses give six distinct ids. The forked child hashes addresses[3] under its own pid
// and sends the id back through the pipe. So the child's id matches the reference with the child's
// pid and differs from the parent's.
TEST(SeqId, PerAddressAndPerProcess) {
    const uint64_t addresses[] = {0, 1, 2, 0x7f0000001000, 0x7f0000001008, UINT64_MAX};
    std::vector<uint64_t> ids;
    for (uint64_t a : addresses) {
        const uint64_t id = slotwell_gen_seq_id(a);
        EXPECT_EQ(id, slotwell_gen_seq_id(a));
        EXPECT_EQ(id, seq_id_seeded(a, getpid()));
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uint64_t id = slotwell_gen_seq_id(addresses[3]);
        // _exit skips the atexit handlers and static destructors inherited from the parent; the
        // exit status reports whether all 8 bytes were written.
        _exit(write(fds[1], &id, sizeof id) == sizeof id ? 0 : 1);
    }
    close(fds[1]);
    uint64_t child_id = 0;
    EXPECT_EQ(read(fds[0], &child_id, sizeof child_id), static_cast<ssize_t>(sizeof child_id));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A status of 0 means the child exited normally with code 0, that is, its write succeeded.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(child_id, seq_id_seeded(addresses[3], child));
    EXPECT_NE(child_id, slotwell_gen_seq_id(addresses[3]));
}

// ---------------------------------------------------------------------------------------------
// c_ap_alloc_from

TEST(AllocFrom, NullHandleGivesALiveZeroedCallocBlock) {
    // Without a handle the block comes from calloc: one reference, the magic, size 40, no back-end
    // flags, no listeners and 40 zero bytes.
    auto *payload = static_cast<uint8_t *>(c_ap_alloc_from(40, nullptr));
    ASSERT_NE(payload, nullptr);
    const allocator_protocol *h = protocol_of(payload);
    EXPECT_EQ(h->ref_count, 1);
    EXPECT_EQ(h->magic, AP_ALLOC_MAGIC);
    EXPECT_EQ(h->size, 40u);
    EXPECT_EQ(h->with_lock + h->with_shm + h->with_freelist, 0);
    EXPECT_EQ(h->callbacks, nullptr);
    EXPECT_TRUE(std::all_of(payload, payload + 40, [](uint8_t b) { return b == 0; }));
    c_ap_free(payload);
}

// Each handle names a back end it lacks: free list without a heap, shm without a context, or shm
// with no root. Each gives null and sends no ALLOC event. A size within 96 of UINT64_MAX is
// refused even from calloc.
TEST(AllocFrom, HandlesWithoutTheirBackEndGiveNull) {
    allocator_protocol no_heap{};
    no_heap.with_freelist = 1;
    allocator_protocol no_ctx{};
    no_ctx.with_shm = 1;
    allocator_home shm(backend::shm);
    allocator_protocol locked_without_root = *shm.schematic();
    locked_without_root.shm_root = nullptr;
    for (allocator_protocol *handle : {&no_heap, &no_ctx, &locked_without_root}) {
        alloc_counter allocs(handle);
        EXPECT_EQ(c_ap_alloc_from(16, handle), nullptr);
        EXPECT_EQ(allocs.count, 0);
    }
    EXPECT_EQ(c_ap_alloc_from(UINT64_MAX - 95, nullptr), nullptr);
}

// A listener that frees the template block on AP_EVENT_ALLOC frees the template's listener list
// with it: the walk ends there instead of calling a released node. (The template is page-backed,
// so its header stays readable once freed.)
TEST(AllocFrom, AListenerThatFreesTheTemplateEndsTheWalk) {
    // first receives the template's payload with ALLOC and frees it, which releases the template's
    // listener list. second must never be called, and the block asked for is still handed back.
    allocator_home home(backend::heap);
    void *handle = c_ap_alloc_from(8, home.schematic());
    ASSERT_NE(handle, nullptr);
    auto *first = static_cast<callback_node *>(std::calloc(1, sizeof(callback_node)));
    auto *second = static_cast<callback_node *>(std::calloc(1, sizeof(callback_node)));
    ASSERT_TRUE(first && second);
    int later_allocs = 0;
    first->fn = reinterpret_cast<void *>(+[](int event, void *payload, void *) {
        if (event == AP_EVENT_ALLOC) c_ap_free(payload);
    });
    second->fn = reinterpret_cast<void *>(+[](int event, void *, void *user_data) {
        if (event == AP_EVENT_ALLOC) ++*static_cast<int *>(user_data);
    });
    second->user_data = &later_allocs;
    first->next = second;
    protocol_of(handle)->callbacks = first;
    void *block = c_ap_alloc_from(16, protocol_of(handle));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(later_allocs, 0);
    c_ap_free(block);
}

class AllocFrom : public ::testing::TestWithParam<backend> {};

// The new block copies its template's back end, heap, context and root, and is locked. It starts
// with no listeners of its own. The handle's counter hears one ALLOC carrying the handle's
// payload.
TEST_P(AllocFrom, BlockLandsInTheHandlesBackEndAndTheHandleHearsOfIt) {
    allocator_home home(GetParam());
    allocator_protocol *handle = home.schematic();
    alloc_counter allocs(handle);
    auto *payload = static_cast<uint8_t *>(c_ap_alloc_from(24, handle));
    ASSERT_NE(payload, nullptr);
    const allocator_protocol *h = protocol_of(payload);
    EXPECT_EQ(h->ref_count, 1);
    EXPECT_EQ(h->size, 24u);
    EXPECT_EQ(h->with_lock, 1);
    EXPECT_EQ(h->with_shm, handle->with_shm);
    EXPECT_EQ(h->with_freelist, handle->with_freelist);
    EXPECT_EQ(h->heap, handle->heap);
    EXPECT_EQ(h->shm_ctx, handle->shm_ctx);
    EXPECT_EQ(h->shm_root, handle->shm_root);
    EXPECT_EQ(h->callbacks, nullptr);
    EXPECT_EQ(allocs.count, 1);
    EXPECT_EQ(allocs.last_payload, c_ap_payload(handle));

    // A block allocated with that block as the template lands beside it, and only the template
    // hears of it.
    void *second = nullptr;
    {
        // child_allocs is scoped so it unlinks before payload is freed. The block templated on
        // payload shares the handle's heap and context, and only payload's listener hears of it:
        // the handle's count stays 1.
        alloc_counter child_allocs(protocol_of(payload));
        second = c_ap_alloc_from(8, protocol_of(payload));
        EXPECT_EQ(child_allocs.count, 1);
    }
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(protocol_of(second)->heap, handle->heap);
    EXPECT_EQ(protocol_of(second)->shm_ctx, handle->shm_ctx);
    EXPECT_EQ(allocs.count, 1);
    c_ap_free(second);
    c_ap_free(payload);
}

INSTANTIATE_TEST_SUITE_P(Backends, AllocFrom,
                         ::testing::Values(backend::heap, backend::shm, backend::plain_calloc),
                         [](const auto &info) { return std::string(backend_name(info.param)); });

// ---------------------------------------------------------------------------------------------
// Integrity

TEST(IntegrityDeathTest, FreeingAFreedMapHeaderAborts) {
    // The threadsafe style runs the death statement in a freshly started copy of the test binary.
    // The second free must abort with the use-after-free message from c_ap_protocol_from_ptr.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            allocator_home home(backend::heap);
            slotwell_ex_header *map = slotwell_ex_new(16, 8, home.schematic());
            slotwell_ex_free(map);
            slotwell_ex_free(map);
        },
        "Use-after-free detected in c_ap_protocol_from_ptr");
}

}  // namespace
}  // namespace vorda::test
