// A long seeded random run of set, set default, pop, clear and rehash (and now and then a clone) on
// a byte map and on a model (std::unordered_map plus the insertion-order list), compared after
// every step, in each allocator a map can live in; each insert's rebuild, if any, must be the one
// the growth rule gives. A third party rebuilds the contents from the change events alone, as a
// bound view does, and must agree as well.
#include <algorithm>
#include <random>

#include "bytemap_fixture.h"

namespace vorda::test {
namespace {

// An odd slot capacity, so that entries are not 8-byte aligned.
constexpr uint64_t SLOT_CAPACITY = 13;
constexpr int STEPS = 20000;
constexpr int KEY_POOL = 600;

class Differential : public ::testing::TestWithParam<backend> {};

TEST_P(Differential, AgreesWithTheModelAtEveryStep) {
    allocator_home home(GetParam());
    mirror events;
    map_ptr map(slotwell_ex_new(0, SLOT_CAPACITY, home.schematic()));
    ASSERT_NE(map, nullptr);
    attach_callback(map.get(), &mirror::on_event, &events);
    model expected;

    std::mt19937_64 rng(0xB17E3A9);
    auto below = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    std::vector<std::string> pool;
    while (pool.size() < KEY_POOL) {
        std::string key(1 + below(40), '\0');
        for (char &ch : key) ch = static_cast<char>(below(4) == 0 ? 0 : below(256));
        if (std::find(pool.begin(), pool.end(), key) == pool.end()) pool.push_back(key);
    }
    auto random_value = [&] {
        std::string v(below(SLOT_CAPACITY + 1), '\0');
        for (char &ch : v) ch = static_cast<char>(below(256));
        return v;
    };

    int in_place = 0, grown = 0;
    auto count_rebuild = [&](const table_before &before) {
        if (map->capacity != before.capacity)
            ++grown;
        else if (map->table != before.table)
            ++in_place;
    };

    for (int step = 0; step < STEPS; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        std::string key = pool[below(pool.size())];
        uint64_t roll = below(1000);
        // The second half churns: as many inserts of keys never seen before as pops of present
        // keys, without explicit rehashes and clears, so that tombstones pile up until inserts
        // meet the load limit, some with few live entries, some with many.
        if (step >= STEPS / 2) {
            roll = roll < 450 ? 0 : roll < 900 ? 600 : 950;  // set, pop, contains
            if (roll == 0) key = "fresh-" + std::to_string(step);
            if (roll == 600 && !expected.order.empty()) key = expected.order[below(expected.order.size())];
        }
        const bool present = expected.values.count(key) != 0;
        if (roll < 400) {
            const std::string value = random_value();
            const table_before before(map.get());
            ASSERT_EQ(set(map.get(), key, value, 1), BYTEMAP_OK);
            ASSERT_EQ(before.rebuild_divergence(map.get(), !present), "");
            count_rebuild(before);
            expected.set(key, value);
        } else if (roll < 550) {
            const std::string value = random_value();
            const uint8_t *stored = nullptr;
            uint64_t stored_len = 0;
            const table_before before(map.get());
            ASSERT_EQ(slotwell_ex_set_default(map.get(), key.data(), key.size(), bytes(value), value.size(),
                                              2, &stored, &stored_len),
                      BYTEMAP_OK);
            ASSERT_EQ(before.rebuild_divergence(map.get(), !present), "");
            count_rebuild(before);
            expected.set_default(key, value);
            ASSERT_EQ(std::string(reinterpret_cast<const char *>(stored), stored_len), expected.values[key]);
        } else if (roll < 900) {
            uint8_t dst[SLOT_CAPACITY];
            uint64_t len = 0;
            const int rc = slotwell_ex_pop(map.get(), key.data(), key.size(), 3, dst, &len);
            ASSERT_EQ(rc, present ? BYTEMAP_OK : BYTEMAP_ERR_NOT_FOUND);
            if (present) {
                ASSERT_EQ(std::string(reinterpret_cast<char *>(dst), len), expected.values[key]);
                expected.erase(key);
            }
        } else if (roll < 975) {
            ASSERT_EQ(slotwell_ex_contains(map.get(), key.data(), key.size()),
                      present ? BYTEMAP_OK : BYTEMAP_ERR_NOT_FOUND);
        } else if (roll < 995) {
            // Anywhere from below the live count (refused, nothing changes) to well above it.
            const uint64_t size = expected.values.size();
            const uint64_t n = size > 2 ? size - 2 + below(3 * size + 20) : 1 + below(20);
            slotwell_ex_entry *table = map->table;
            const int rc = slotwell_ex_rehash(map.get(), n, 4);
            ASSERT_EQ(rc, n >= size ? BYTEMAP_OK : BYTEMAP_ERR_INVALID_ARGS) << "n=" << n;
            if (rc == BYTEMAP_OK) {
                ASSERT_EQ(map->capacity, n);
            } else {
                ASSERT_EQ(map->table, table);
            }
        } else {
            slotwell_ex_clear(map.get());
            expected.clear();
        }

        ASSERT_EQ(map->size, expected.values.size());
        ASSERT_GE(map->occupied, map->size);
        ASSERT_LE(map->occupied, map->capacity);
        ASSERT_EQ(keys_in_order(map.get()), expected.order);
        ASSERT_EQ(events.values, expected.values);
        if (step % 250 == 0) {
            const slot_census c = census(map.get());
            ASSERT_EQ(c.live, map->size);
            ASSERT_EQ(c.live + c.tombstones, map->occupied);
            ASSERT_EQ(c.unreachable, 0u);
            for (const auto &[k, v] : expected.values) ASSERT_EQ(get(map.get(), k), v);
        }
        if (step % 1000 == 999) {
            // A clone of whatever state the run reached (full tables and odd capacities included).
            map_ptr copy(slotwell_ex_clone(map.get(), home.schematic()));
            ASSERT_NE(copy, nullptr);
            ASSERT_EQ(copy->salt, map->salt);
            ASSERT_EQ(keys_in_order(copy.get()), expected.order);
            for (const auto &[k, v] : expected.values) ASSERT_EQ(get(copy.get(), k), v);
        }
    }
    EXPECT_GT(in_place, 0);
    EXPECT_GT(grown, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Differential,
                         ::testing::Values(backend::heap, backend::shm, backend::plain_calloc),
                         [](const auto &info) { return std::string(backend_name(info.param)); });

}  // namespace
}  // namespace vorda::test
