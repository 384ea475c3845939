// What the byte-map tests share beyond map_support.h: an event log attached as a change callback,
// keys that collide on purpose, and a way to make one allocator refuse.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "map_support.h"

namespace vorda::test {

struct recorded_event {
    uint32_t event;
    std::string key;  // empty for a NULL key
    const char *key_ptr;
    std::string value;  // empty for a NULL value
    const uint8_t *value_ptr;
    uint64_t origin;
};

// A change callback that records every event of the map it is attached to. Declare the log before
// the map, so that it outlives the map's DESTROY event.
class event_log {
  public:
    callback_node *attach(slotwell_ex_header *map) { return attach_callback(map, &record, this); }
    std::vector<uint32_t> codes() const;
    void forget() { events.clear(); }

    std::vector<recorded_event> events;

  private:
    static void record(uint32_t event, const char *key, uint64_t key_len, const uint8_t *value,
                       uint64_t value_len, uint64_t origin, void *user_data);
};

// Counts AP_EVENT_ALLOC on one protocol header: every block allocated with it as the template.
// Its node is its own, so it must go before the block does (freeing a block frees its listeners).
class alloc_counter {
  public:
    explicit alloc_counter(allocator_protocol *header);
    ~alloc_counter();
    alloc_counter(const alloc_counter &) = delete;
    alloc_counter &operator=(const alloc_counter &) = delete;

    int count = 0;
    void *last_payload = nullptr;

  private:
    allocator_protocol *header_;
    callback_node node_{};
};

// While alive, every allocation templated on the block makes c_ap_alloc_from fail, whatever the
// block's back end: no shared-memory context and a free-list back end without heap.
class starved_allocator {
  public:
    explicit starved_allocator(void *payload);
    ~starved_allocator();
    starved_allocator(const starved_allocator &) = delete;
    starved_allocator &operator=(const starved_allocator &) = delete;

  private:
    allocator_protocol *header_;
    shm_allocator_ctx *shm_ctx_;
    heap_allocator *heap_;
    uint8_t with_freelist_;
};

inline allocator_protocol *protocol_of(const void *payload) {
    return c_ap_protocol_from_ptr(const_cast<void *>(payload));
}

inline slotwell_ex_entry *slot(const slotwell_ex_header *map, uint64_t index) {
    return reinterpret_cast<slotwell_ex_entry *>(reinterpret_cast<uint8_t *>(map->table) +
                                                 index * map->slot_size);
}

inline uint64_t home_of(const slotwell_ex_header *map, const std::string &key) {
    uint64_t hash = 0;
    EXPECT_EQ(slotwell_hash(map, key.data(), key.size(), &hash), BYTEMAP_OK);
    return hash % map->capacity;
}

// count distinct keys whose home slot in map is home.
std::vector<std::string> keys_with_home(const slotwell_ex_header *map, uint64_t home, int count);

inline const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

inline int set(slotwell_ex_header *map, const std::string &key, const std::string &value,
               uint64_t origin = 0) {
    return slotwell_ex_set(map, key.data(), key.size(), bytes(value), value.size(), origin);
}

inline int pop(slotwell_ex_header *map, const std::string &key, uint64_t origin = 0) {
    return slotwell_ex_pop(map, key.data(), key.size(), origin, nullptr, nullptr);
}

// The stored value of key, or "<absent>".
std::string get(const slotwell_ex_header *map, const std::string &key);

// The keys along the insertion list from head, checked against the list's back links and tail.
std::vector<std::string> keys_in_order(const slotwell_ex_header *map);

// Counts of live entries and tombstones in the table, for checking size and occupied, and of live
// entries that a lookup cannot reach: a never-used slot lies between their home (hash mod
// capacity) and their slot.
struct slot_census {
    uint64_t live = 0;
    uint64_t tombstones = 0;
    uint64_t unreachable = 0;
};
slot_census census(const slotwell_ex_header *map);

}  // namespace vorda::test
