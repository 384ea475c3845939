// FlatSet: an open-addressing set of small items, for the package's own bookkeeping (the live
// blocks of a named shared-memory allocator, the objects a map keeps).
//
//     struct Item {                        // an item is empty when all its bytes are zero
//         bool empty() const;
//         static uint64_t hash_of(const Item &);
//     };
//     struct Arrays {                      // where the slot arrays come from
//         static void *allocate(size_t count, size_t size);   // zeroed, or nullptr
//         static void release(void *array);                   // nullptr is allowed
//     };
//     vorda::FlatSet<Item, Arrays> set;
//     set.insert(hash, item); set.find(hash, match); set.erase(found, Item::hash_of);
//
// Linear probing over a power-of-two slot count kept at most half full, and backward-shift
// removal (no tombstones), in one zeroed array: no allocation per store. An item's slot comes
// from the 64-bit hash that the caller gives, by Fibonacci hashing: the high bits of the product
// with 2^64 / golden ratio, so that addresses (aligned, often a fixed stride apart) need no
// mixing of their own. A run of addresses a fixed stride apart (objects allocated one after
// another) lands spread evenly over the slots, far apart from one another, so that most of its
// inserts and misses read a single slot; a mix or a seed of the hash before the product would
// scatter them at random, where linear probing half full reads about twice as many.
//
// each() visits the slots in the same golden-ratio order rather than one after another. Were it
// the slots' own order, a set filled from it (a copy, a merge) would get its items sorted by
// their home slots: while the new set is smaller, all the items so far would share the high bits
// that name its first few slots and pile up in one run that every insert walks. In the golden
// order the items come from slots spread evenly over the whole array, whose homes in a smaller
// set are spread as evenly. Growing moves an item of slot i to slot 2i or 2i + 1, which keeps
// runs short.
//
// Invariant: every item lies on the probe path from its home slot with no empty slot between,
// so find() stops at the first empty slot; erase() keeps it by moving back each later item of
// the run whose home does not lie cyclically between the hole and itself.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "vorda/constants.h"

namespace vorda {

template <class Item, class Arrays>
class FlatSet {
  public:
    FlatSet() = default;
    FlatSet(const FlatSet &) = delete;
    FlatSet &operator=(const FlatSet &) = delete;
    ~FlatSet() { Arrays::release(slots_); }

    size_t size() const { return count_; }

    // The first item on hash's probe path for which match(item) holds, or nullptr.
    template <class Match>
    Item *find(uint64_t hash, Match &&match) const {
        if (!slots_) return nullptr;
        for (size_t i = home(hash);; i = (i + 1) & mask_) {
            Item &item = slots_[i];
            if (item.empty()) return nullptr;
            if (match(item)) return &item;
        }
    }

    // Room for `count` items without growing (a set about to take many at once); false, and the
    // set as it was, without memory.
    bool reserve(size_t count) {
        size_t slots = MIN_SLOTS;
        while (slots / 2 < count) slots *= 2;
        return slots <= capacity() || rebuild(slots, Item::hash_of);
    }

    // The slots that finding every item once reads (the work of a lookup, counted by tests).
    size_t probes_to_find_all() const {
        size_t probes = 0;
        for (size_t i = 0; slots_ && i < capacity(); ++i)
            if (!slots_[i].empty()) probes += ((i - home(Item::hash_of(slots_[i]))) & mask_) + 1;
        return probes;
    }

    // Files item (not present yet) under hash; nullptr when there is no memory for it.
    Item *insert(uint64_t hash, const Item &item) {
        if ((count_ + 1) * 2 > capacity() && !grow()) return nullptr;
        size_t i = home(hash);
        while (!slots_[i].empty()) i = (i + 1) & mask_;
        slots_[i] = item;
        ++count_;
        return &slots_[i];
    }

    // Takes out an item that find() or insert() returned (see the invariant above).
    template <class HashOf>
    void erase(Item *item, HashOf &&hash_of) {
        size_t gap = static_cast<size_t>(item - slots_);
        for (size_t i = (gap + 1) & mask_; !slots_[i].empty(); i = (i + 1) & mask_) {
            const size_t from_home = (i - home(hash_of(slots_[i]))) & mask_;
            if (from_home >= ((i - gap) & mask_)) {
                slots_[gap] = slots_[i];
                gap = i;
            }
        }
        slots_[gap] = Item{};
        --count_;
    }

    // Starts bringing hash's home slot into the cache when the set's slots take at least
    // from_bytes (more than the caches keep at hand); true when it did.
    bool prefetch(uint64_t hash, size_t from_bytes) const {
        if (capacity() * sizeof(Item) < from_bytes) return false;
        __builtin_prefetch(&slots_[home(hash)], 1);
        return true;
    }

    // Calls fn on every item, in the golden-ratio order of slots (see above). The slots lie far
    // apart in that order: each one a few steps ahead is fetched while the current one is read.
    template <class Fn>
    void each(Fn &&fn) const {
        if (!slots_) return;
        // An odd step (all slots visited once) near capacity / golden ratio.
        const size_t step = static_cast<size_t>(FIBONACCI_HASH_MULTIPLIER >> shift_) | 1;
        constexpr size_t AHEAD = 8;
        size_t slot = 0;
        for (size_t i = 0; i <= mask_; ++i, slot = (slot + step) & mask_) {
            __builtin_prefetch(&slots_[(slot + AHEAD * step) & mask_]);
            if (!slots_[slot].empty()) fn(slots_[slot]);
        }
    }

    void clear() {
        Arrays::release(std::exchange(slots_, nullptr));
        mask_ = count_ = 0;
        shift_ = 64;
    }

    // Files every item again under the hash that hash_of gives it; false (and the set as it was)
    // without memory.
    template <class HashOf>
    bool refile(HashOf &&hash_of) {
        return rebuild(slots_ ? capacity() : MIN_SLOTS, hash_of);
    }

  private:
    static constexpr size_t MIN_SLOTS = 16;

    size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
    size_t home(uint64_t hash) const {
        return static_cast<size_t>((hash * FIBONACCI_HASH_MULTIPLIER) >> shift_);
    }
    bool grow() { return rebuild(slots_ ? capacity() * 2 : MIN_SLOTS, Item::hash_of); }

    template <class HashOf>
    bool rebuild(size_t slots, HashOf &&hash_of) {
        auto *fresh = static_cast<Item *>(Arrays::allocate(slots, sizeof(Item)));
        if (!fresh) return false;
        Item *old = std::exchange(slots_, fresh);
        const size_t old_capacity = old ? mask_ + 1 : 0;
        mask_ = slots - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
        for (size_t i = 0; i < old_capacity; ++i) {
            if (old[i].empty()) continue;
            size_t j = home(hash_of(old[i]));
            while (!slots_[j].empty()) j = (j + 1) & mask_;
            slots_[j] = old[i];
        }
        Arrays::release(old);
        return true;
    }

    Item *slots_ = nullptr;
    size_t mask_ = 0;
    size_t count_ = 0;
    unsigned shift_ = 64;
};

}  // namespace vorda
