// The open-addressing set of the package's bookkeeping, against std::unordered_set: items filed
// under hashes that collide and wrap around the array, taken out in every order, so that a
// backward shift that leaves a gap or moves an item off its probe path loses it from find().
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "vorda/flat_set.h"

namespace {

struct Item {
    uint64_t key;  // 0: empty
    bool empty() const { return key == 0; }
    // Few distinct hashes, so long runs form and cross the end of the array.
    static uint64_t hash_of(const Item &item) { return item.key % 7; }
};

struct Arrays {
    static void *allocate(size_t count, size_t size) { return std::calloc(count, size); }
    static void release(void *array) { std::free(array); }
};

using Set = vorda::FlatSet<Item, Arrays>;

Item *find(const Set &set, uint64_t key) {
    return set.find(Item::hash_of(Item{key}), [key](const Item &item) { return item.key == key; });
}

TEST(FlatSet, KeepsEveryItemFindableThroughInsertsAndErasesInAnyOrder) {
    std::mt19937_64 random(12345);
    Set set;
    std::unordered_set<uint64_t> model;
    for (int step = 0; step < 20000; ++step) {
        const uint64_t key = 1 + random() % 300;
        if (model.count(key)) {
            Item *found = find(set, key);
            ASSERT_NE(found, nullptr) << key;
            set.erase(found, Item::hash_of);
            model.erase(key);
        } else {
            ASSERT_EQ(find(set, key), nullptr) << key;
            ASSERT_NE(set.insert(Item::hash_of(Item{key}), Item{key}), nullptr);
            model.insert(key);
        }
        ASSERT_EQ(set.size(), model.size());
        if (step % 997 == 0) {
            for (const uint64_t k : model) ASSERT_NE(find(set, k), nullptr) << k;
            size_t seen = 0;
            set.each([&](const Item &item) { seen += model.count(item.key); });
            ASSERT_EQ(seen, model.size());
        }
    }
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(find(set, 1), nullptr);
}

}  // namespace

namespace {

// Items whose hash is the caller's: well mixed (a map's key hash) or a bare address.
struct Hashed {
    uint64_t key;  // 0: empty
    uint64_t hash;
    bool empty() const { return key == 0; }
    static uint64_t hash_of(const Hashed &item) { return item.hash; }
};
using HashedSet = vorda::FlatSet<Hashed, Arrays>;

// murmur3's 64-bit finaliser: every bit of x reaches every bit of the result.
uint64_t mixed(uint64_t x) {
    x *= 0x9E3779B97F4A7C15;
    x = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCD;
    x = (x ^ (x >> 33)) * 0xC4CEB9FE1A85EC53;
    return x ^ (x >> 33);
}

struct CopyCase {
    const char *name;
    uint64_t (*hash)(uint64_t key);
    bool presized;
};

class FlatSetCopy : public testing::TestWithParam<CopyCase> {};

// A set filled in another set's slot order (a copy of a record) reads each slot about once per
// item, whatever the two sets' sizes: no insert walks the run that the ones before it made.
TEST_P(FlatSetCopy, FillingInAnotherSetsSlotOrderMakesNoLongRuns) {
    constexpr uint64_t n = 50000;
    HashedSet source;
    for (uint64_t key = 1; key <= n; ++key)
        ASSERT_NE(source.insert(GetParam().hash(key), {key, GetParam().hash(key)}), nullptr);
    HashedSet copy;
    if (GetParam().presized) {
        ASSERT_TRUE(copy.reserve(source.size()));
    }
    // Looked at whenever the count reaches a power of two: the fullest each smaller array gets.
    source.each([&](const Hashed &item) {
        ASSERT_NE(copy.insert(item.hash, item), nullptr);
        // Linear probing at most half full reads 1.5 slots per item found, on average.
        if (std::has_single_bit(copy.size())) {
            ASSERT_LE(copy.probes_to_find_all(), 3 * copy.size()) << copy.size() << " items";
        }
    });
    EXPECT_EQ(copy.size(), n);
    EXPECT_LE(copy.probes_to_find_all(), 3 * n);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, FlatSetCopy,
    testing::Values(CopyCase{"mixed_hashes", mixed, false}, CopyCase{"mixed_hashes_presized", mixed, true},
                    CopyCase{"addresses_64_apart", [](uint64_t key) { return 0x7f0000000000 + 64 * key; },
                             false}),
    [](const testing::TestParamInfo<CopyCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

class FlatSetStride : public testing::TestWithParam<uint64_t> {};

// Objects allocated one after another lie a fixed stride apart: their addresses land spread
// evenly over the slots, so that finding them all reads fewer slots than random homes would
// (1.5 per item for linear probing about half full), and their inserts walk as little.
TEST_P(FlatSetStride, AddressesAFixedStrideApartSpreadEvenly) {
    constexpr uint64_t n = 1000;  // 2048 slots, nearly half full
    HashedSet set;
    for (uint64_t key = 1; key <= n; ++key) {
        const uint64_t address = 0x7f0000000000 + GetParam() * key;
        ASSERT_NE(set.insert(address, {key, address}), nullptr);
    }
    EXPECT_LE(set.probes_to_find_all(), n * 135 / 100);
}

INSTANTIATE_TEST_SUITE_P(Strides, FlatSetStride, testing::Values(16, 48, 64, 80, 4096));

}  // namespace
