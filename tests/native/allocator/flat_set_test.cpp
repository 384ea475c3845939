// The open-addressing set of the package's bookkeeping, against std::unordered_set: items filed
// under hashes that collide and wrap around the array, taken out in every order, so that a
// backward shift that leaves a gap or moves an item off its probe path loses it from find().
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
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
