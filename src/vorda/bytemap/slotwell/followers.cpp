// The map's own node (registry.h, "The map's own node"): the borrowers, the walks and the record
// of one map behind one callback node, kept first on the map's list.
//
//     map->callbacks -> [own node: MapSide] -> view -> view -> ...
//
// Invariants, for a map that has one:
//   - the own node is the list's first while the map lives: it is put in front, views are
//     appended, and nothing unlinks it before the map frees every node;
//   - side->refs = 1 (the map's, until its destroy event) + the walks started and not stopped;
//   - for each walk w of the side holding entry e: held[e].walks counts w, and
//     w.seen <= changes; a rebuild, a clear and an insert into an entry of held each set their
//     mark to ++changes, so a walk that saw `seen` has missed one exactly when its mark > seen.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "vorda/bytemap/slotwell/registry.h"
#include "vorda/flat_set.h"

namespace slotwell {
namespace registry {

namespace {

using vorda::slotwell_ex_entry;

struct CallocArrays {
    static void *allocate(size_t count, size_t size) { return std::calloc(count, size); }
    static void release(void *array) { std::free(array); }
};

struct Borrower {
    ByteMapBaseObject *object;
    bool empty() const { return object == nullptr; }
    static uint64_t hash_of(const Borrower &b) { return reinterpret_cast<uintptr_t>(b.object); }
};

struct Held {
    const slotwell_ex_entry *entry;
    uint64_t walks;      // walks that yielded it last
    uint64_t reused_at;  // the count when an insert last reused its slot; 0: never
    bool empty() const { return entry == nullptr; }
    static uint64_t hash_of(const Held &h) { return reinterpret_cast<uintptr_t>(h.entry); }
};

void follow_side(uint32_t event, const char *key, uint64_t key_len, const uint8_t *value, uint64_t value_len,
                 uint64_t origin, void *user_data);

// The `seen` of a walk whose entry could not be filed (no memory): it can learn nothing more, so
// it stops at its next step, and it holds nothing in `held`.
constexpr uint64_t LOST = UINT64_MAX;

}  // namespace

struct MapSide {
    slotwell_ex_header *map;  // NULL once the map is gone
    callback_node *node;
    uint64_t refs = 1;
    uint64_t changes = 0;
    uint64_t rebuilt_at = 0, cleared_at = 0;
    vorda::FlatSet<Borrower, CallocArrays> borrowers;
    vorda::FlatSet<Held, CallocArrays> held;
    void *record = nullptr;
    vorda::slotwell_ex_callback record_events = nullptr;

    Held *held_item(const slotwell_ex_entry *e) const {
        return held.find(Held::hash_of(Held{e, 0, 0}), [e](const Held &h) { return h.entry == e; });
    }

    void unhold(const slotwell_ex_entry *e) {
        Held *h = e ? held_item(e) : nullptr;
        if (h && --h->walks == 0) held.erase(h, Held::hash_of);
    }

    void release() {
        if (--refs == 0) delete this;
    }

    // The map goes: every borrower turns unbound, the record ends, and the walks read that the
    // map is gone; nothing of the map is reached through this side again.
    void map_gone() {
        borrowers.each([](const Borrower &b) { b.object->header = nullptr; });
        borrowers.clear();
        held.clear();
        map = nullptr;
        // Disarmed, so that a callback that runs after this one in the same walk finds no side.
        node->fn = nullptr;
        node->user_data = nullptr;
        release();
    }
};

namespace {

void follow_side(uint32_t event, const char *key, uint64_t key_len, const uint8_t *value, uint64_t value_len,
                 uint64_t origin, void *user_data) {
    MapSide *side = static_cast<MapSide *>(user_data);
    if (side->record) side->record_events(event, key, key_len, value, value_len, origin, side->record);
    switch (event) {
        case vorda::BYTEMAP_EVENT_INSERT:
            // Only a slot that a pop left can be reused, and a walk holding it must not follow it.
            if (side->held.size() > 0)
                if (Held *h = side->held_item(vorda::slotwell_ex_entry_of(side->map, value)))
                    h->reused_at = ++side->changes;
            break;
        case vorda::BYTEMAP_EVENT_REHASH:
            side->rebuilt_at = ++side->changes;
            break;
        case vorda::BYTEMAP_EVENT_CLEAR:
            side->cleared_at = ++side->changes;
            break;
        case vorda::BYTEMAP_EVENT_DESTROY:
            side->record = nullptr;  // the record ended with the event it was just told
            side->map_gone();        // the core frees the node
            break;
        default:
            break;
    }
}

// The map's side, or NULL when it has none. One link: the own node is the first (see the top).
MapSide *side_of(const slotwell_ex_header *map) {
    if (!map || vorda::c_shm_unreadable(map)) [[unlikely]]
        return nullptr;
    const callback_node *n = map->callbacks;
    return n && n->fn == reinterpret_cast<void *>(follow_side) ? static_cast<MapSide *>(n->user_data)
                                                               : nullptr;
}

// The map's side, made (with its node, put first) when it has none; NULL without memory.
MapSide *ensure_side(slotwell_ex_header *map) {
    if (MapSide *side = side_of(map)) return side;
    auto *node = static_cast<callback_node *>(std::calloc(1, sizeof(callback_node)));
    MapSide *side = node ? new (std::nothrow) MapSide{} : nullptr;
    if (!side) {
        std::free(node);
        return nullptr;
    }
    side->map = map;
    side->node = node;
    node->fn = reinterpret_cast<void *>(follow_side);
    node->user_data = side;
    node->handle = node;
    // In front of a walk under way the node is not visited by it, which has nothing to tell it.
    node->next = map->callbacks;
    map->callbacks = node;
    return side;
}

}  // namespace

void *record_of_map(const slotwell_ex_header *map) {
    const MapSide *side = side_of(map);
    return side ? side->record : nullptr;
}

int attach_record(slotwell_ex_header *map, void *record, vorda::slotwell_ex_callback events) {
    MapSide *side = ensure_side(map);
    if (!side) return -1;
    side->record = record;
    side->record_events = events;
    return 0;
}

int follow_borrowed(slotwell_ex_header *map, ByteMapBaseObject *borrower) {
    // A map that cannot be read is never freed here (release_map leaves it): nothing to hear.
    if (vorda::c_shm_unreadable(map)) [[unlikely]]
        return 0;
    MapSide *side = ensure_side(map);
    if (!side || !side->borrowers.insert(Borrower::hash_of(Borrower{borrower}), Borrower{borrower}))
        return -1;
    return 0;
}

void unfollow_borrowed(const slotwell_ex_header *map, ByteMapBaseObject *borrower) {
    MapSide *side = side_of(map);
    if (!side) return;
    if (Borrower *b = side->borrowers.find(Borrower::hash_of(Borrower{borrower}),
                                           [borrower](const Borrower &x) { return x.object == borrower; }))
        side->borrowers.erase(b, Borrower::hash_of);
}

int walk_start(slotwell_ex_header *map, Walk &walk) {
    MapSide *side = ensure_side(map);
    if (!side) return -1;
    ++side->refs;
    walk = {side, side->changes};
    return 0;
}

WalkNow walk_check(const Walk &walk, const slotwell_ex_entry *held) {
    const MapSide *side = walk.side;
    if (!side || !side->map || walk.seen == LOST) return WalkNow::STALE;
    if (side->changes != walk.seen) {
        if (side->rebuilt_at > walk.seen) return WalkNow::STALE;  // its entry lies in a freed table
        if (side->cleared_at > walk.seen) return WalkNow::CLEARED;
        const Held *h = held ? side->held_item(held) : nullptr;
        if (h && h->reused_at > walk.seen) return WalkNow::STALE;  // popped, then set again
    }
    // Popped: its links are zeroed, and following them would end the walk early.
    return held && !held->used ? WalkNow::STALE : WalkNow::GOES_ON;
}

void walk_move(Walk &walk, const slotwell_ex_entry *from, const slotwell_ex_entry *to) {
    MapSide *side = walk.side;
    if (!side || !side->map || walk.seen == LOST) return;
    side->unhold(from);
    if (Held *h = side->held_item(to)) {
        ++h->walks;
    } else if (!side->held.insert(Held::hash_of(Held{to, 0, 0}), Held{to, 1, 0})) {
        walk.seen = LOST;  // it could not be told of a reuse of `to`
        return;
    }
    walk.seen = side->changes;
}

void walk_stop(Walk &walk, const slotwell_ex_entry *held) {
    MapSide *side = walk.side;
    if (!side) return;
    if (side->map && walk.seen != LOST) side->unhold(held);
    walk.side = nullptr;
    side->release();
}

}  // namespace registry
}  // namespace slotwell
