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
// removal (no tombstones), in one zeroed array: no allocation per store. An item's home slot is
// the high bits of the 64-bit hash that the caller gives, mixed with the set's own seed (murmur3's
// finaliser), so that addresses (aligned, often a fixed stride apart) need no mixing of their own.
//
// Each set draws a seed of its own. Were the slot a fixed function of the hash, a set filled in
// another set's slot order (a copy, a merge) would get its items sorted by their home slots:
// while the new set is smaller, all the items so far would share the high bits that name its
// first few slots and pile up in one run that every insert walks. Under two seeds the one set's
// order is no order at all for the other. Growing keeps the seed: an item of slot i moves to slot
// 2i or 2i + 1, which keeps runs short.
//
// Invariant: every item lies on the probe path from its home slot with no empty slot between,
// so find() stops at the first empty slot; erase() keeps it by moving back each later item of
// the run whose home does not lie cyclically between the hole and itself.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "vorda/constants.h"

namespace vorda {

namespace detail {
// murmur3's 64-bit finaliser: every bit of x reaches every bit of the result.
inline uint64_t flat_set_mix(uint64_t x) {
    x = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCD;
    x = (x ^ (x >> 33)) * 0xC4CEB9FE1A85EC53;
    return x ^ (x >> 33);
}
// A fresh seed for a set: the next of a process-wide count, spread over 64 bits.
inline uint64_t next_flat_set_seed() {
    static std::atomic<uint64_t> drawn{0};
    return flat_set_mix((drawn.fetch_add(1, std::memory_order_relaxed) + 1) * FIBONACCI_HASH_MULTIPLIER);
}
}  // namespace detail

template <class Item, class Arrays>
class FlatSet {
  public:
    FlatSet() : seed_(detail::next_flat_set_seed()) {}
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

    template <class Fn>
    void each(Fn &&fn) const {
        for (size_t i = 0; slots_ && i < capacity(); ++i)
            if (!slots_[i].empty()) fn(slots_[i]);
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
        return static_cast<size_t>(detail::flat_set_mix(hash ^ seed_) >> shift_);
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

    uint64_t seed_;  // the set's own for its whole life
    Item *slots_ = nullptr;
    size_t mask_ = 0;
    size_t count_ = 0;
    unsigned shift_ = 64;
};

}  // namespace vorda
