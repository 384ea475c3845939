/*
 * Provides the byte-map test helpers: an owner for the allocator a map is built in, a
 * callback-list appender, a check that an insert's table rebuild follows the growth rule, and an
 * event handler that rebuilds map contents from change events alone. The allocator owner fills a
 * schematic that is passed to map creation and cloning, so it must outlive every map made from it.
 */
#include "map_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace vorda::test {

allocator_home::allocator_home(backend kind) {
    // Every backend gets a locked map; plain_calloc sets nothing else and leaves the remaining
    // schematic fields as they were.
    schematic_.with_lock = 1;
    switch (kind) {
        case backend::heap:
            heap_ = c_heap_allocator_new();
            if (!heap_) throw std::runtime_error("no heap allocator");
            schematic_.heap = heap_;
            schematic_.with_freelist = 1;
            break;
        case backend::shm: {
            // The process id together with this counter gives each shared-memory prefix a distinct
            // name, whether the homes are in one process or in concurrent ones.
            static std::atomic<int> serial{0};
            char prefix[64];
            std::snprintf(prefix, sizeof prefix, "/vorda_bytemap_test_%d_%d", static_cast<int>(getpid()),
                          serial++);
            shm_ = pagewarden_new(nullptr, prefix);
            if (!shm_) throw std::runtime_error("no shared-memory context");
            schematic_.shm_ctx = shm_;
            schematic_.shm_root = shm_->root;
            schematic_.with_shm = 1;
            break;
        }
        case backend::plain_calloc:
            break;
    }
}

allocator_home::~allocator_home() {
    pagewarden_free(shm_);
    // Only the heap backend sets heap_.
    if (heap_) c_heap_allocator_free(heap_);
}

callback_node *attach_callback(slotwell_ex_header *map, slotwell_ex_callback fn, void *user_data) {
    auto *node = static_cast<callback_node *>(std::calloc(1, sizeof(callback_node)));
    if (!node) throw std::bad_alloc();
    node->fn = reinterpret_cast<void *>(fn);
    node->user_data = user_data;
    node->handle = node;
    // Appending at the tail leaves existing nodes and their order untouched.
    callback_node **link = &map->callbacks;
    while (*link) link = &(*link)->next;
    *link = node;
    return node;
}

std::string table_before::rebuild_divergence(const slotwell_ex_header *map, bool new_key) const {
    // The limit is half full: capacity 13 with 7 occupied gives 14 >= 13, so it is at the limit;
    // with 6 occupied it gives 12 < 13, so it is not.
    const bool at_limit = new_key && occupied * 2 >= capacity;
    if (map->table == table && map->capacity == capacity) {
        // Not rebuilt: at the limit, only a tombstone on the probe path can take the key.
        if (at_limit && map->occupied != occupied) return "a table at its load limit took a never-used slot";
        return {};
    }
    if (!at_limit) return "a table below its load limit, or an update, rebuilt the table";
    uint64_t cap = capacity, occ = occupied;
    // The tests' maps stay far below the largest capacity, where doubling would stop.
    while (occ * 2 >= cap) {
        cap = size <= cap / 4 ? cap : cap * BYTEMAP_GROWTH_FACTOR;
        occ = size;
    }
    if (map->capacity != cap)
        return "capacity " + std::to_string(capacity) + " with " + std::to_string(size) + " live of " +
               std::to_string(occupied) + " occupied was rebuilt at " + std::to_string(map->capacity) +
               ", the rule gives " + std::to_string(cap);
    // A rebuild copies only live entries, so afterwards occupied must equal size.
    if (map->occupied != map->size) return "a rebuilt table kept tombstones";
    return {};
}

void mirror::on_event(uint32_t event, const char *key, uint64_t key_len, const uint8_t *value,
                      uint64_t value_len, uint64_t, void *user_data) {
    auto *m = static_cast<mirror *>(user_data);
    // Insert and update both overwrite the stored value, and any other event is ignored.
    switch (event) {
        case BYTEMAP_EVENT_UPDATE:
        case BYTEMAP_EVENT_INSERT:
            m->values[std::string(key, key_len)] =
                std::string(reinterpret_cast<const char *>(value), value_len);
            break;
        case BYTEMAP_EVENT_DELETE:
            m->values.erase(std::string(key, key_len));
            break;
        case BYTEMAP_EVENT_CLEAR:
            m->values.clear();
            break;
        default:
            break;
    }
}

}  // namespace vorda::test
