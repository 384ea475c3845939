// What the byte-map tests and the fuzzer share, none of it tied to GoogleTest: a home for maps in
// each allocator, callback registration as a registrant does it, and the reference a map is
// checked against (its contents and insertion order, and the contents its events tell).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorda/bytemap/core/bytemap.h"

namespace vorda::test {

enum class backend { heap, shm, plain_calloc };

inline const char *backend_name(backend b) {
    switch (b) {
        case backend::heap:
            return "heap";
        case backend::shm:
            return "shm";
        case backend::plain_calloc:
            return "calloc";
    }
    return "?";
}

// One allocator of the chosen kind and the schematic that sends blocks to it, with the lock on as
// the default schematic has it. Shared-memory prefixes are unique per process and instance so that
// concurrent test processes never meet.
class allocator_home {
  public:
    explicit allocator_home(backend kind);
    ~allocator_home();
    allocator_home(const allocator_home &) = delete;
    allocator_home &operator=(const allocator_home &) = delete;

    allocator_protocol *schematic() { return &schematic_; }

  private:
    allocator_protocol schematic_{};
    heap_allocator *heap_ = nullptr;
    shm_allocator_ctx *shm_ = nullptr;
};

struct map_deleter {
    void operator()(slotwell_ex_header *map) const { slotwell_ex_free(map); }
};
using map_ptr = std::unique_ptr<slotwell_ex_header, map_deleter>;

// Appends a calloc'd node for fn at the end of the map's callback list (registration order), as
// a registrant does; slotwell_ex_free releases it.
callback_node *attach_callback(slotwell_ex_header *map, slotwell_ex_callback fn, void *user_data);

// What a map should hold: the values by key and the keys in insertion order.
struct model {
    std::unordered_map<std::string, std::string> values;
    std::vector<std::string> order;

    // A new key goes to the end of the order; an existing one keeps its place.
    void set(const std::string &key, const std::string &value) {
        if (values.insert_or_assign(key, value).second) order.push_back(key);
    }
    // Only a new key is stored.
    void set_default(const std::string &key, const std::string &value) {
        if (values.emplace(key, value).second) order.push_back(key);
    }
    void erase(const std::string &key) {
        values.erase(key);
        order.erase(std::find(order.begin(), order.end(), key));
    }
    void clear() {
        values.clear();
        order.clear();
    }
};

// The table before an insert, and the rule its rebuild keeps: an insert rebuilds the table only at
// the load limit (occupied * 2 >= capacity, which a table of live entries only also meets), at its
// own capacity while the live entries take at most a quarter of it and doubled otherwise, again
// until the load limit is passed. What the rule's model says differs, or an empty string.
struct table_before {
    explicit table_before(const slotwell_ex_header *map)
        : table(map->table), capacity(map->capacity), size(map->size), occupied(map->occupied) {}

    std::string rebuild_divergence(const slotwell_ex_header *map, bool new_key) const;

    const slotwell_ex_entry *table;
    uint64_t capacity, size, occupied;
};

// The contents as the events tell them, rebuilt as a bound view does; attach on_event with the
// mirror as user data.
struct mirror {
    std::unordered_map<std::string, std::string> values;

    static void on_event(uint32_t event, const char *key, uint64_t key_len, const uint8_t *value,
                         uint64_t value_len, uint64_t origin, void *user_data);
};

}  // namespace vorda::test
