/*
 * Helpers for the byte-map tests, which read a map's table and insertion list directly.
 * event_log::record copies each event's key and value bytes, and keeps their raw pointers, into
 * the log passed as user_data. alloc_counter pushes its own node onto the head of a protocol
 * header's listener list and pops it again on destruction. starved_allocator blanks a block
 * header's back-end fields until it is destroyed. The free functions find colliding keys, fetch
 * values, walk the list and count slot states.
 */
#include "bytemap_fixture.h"

namespace vorda::test {

// The event codes in arrival order, so a test can compare a whole sequence with one vector
// equality.
std::vector<uint32_t> event_log::codes() const {
    std::vector<uint32_t> out;
    for (const recorded_event &e : events) out.push_back(e.event);
    return out;
}

// Static, so it converts to the plain function pointer attach_callback takes. It copies exactly
// key_len and value_len bytes, so embedded zero bytes survive. A null pointer gives an empty
// string but the raw pointer stays null, which lets tests tell a null key from an empty one.
void event_log::record(uint32_t event, const char *key, uint64_t key_len, const uint8_t *value,
                       uint64_t value_len, uint64_t origin, void *user_data) {
    auto *log = static_cast<event_log *>(user_data);
    log->events.push_back(
        {event, key ? std::string(key, key_len) : std::string(), key,
         value ? std::string(reinterpret_cast<const char *>(value), value_len) : std::string(), value,
         origin});
}

alloc_counter::alloc_counter(allocator_protocol *header) : header_(header) {
    // A captureless lambda turned into a function pointer by unary plus; the counter finds itself
    // again through user_data.
    node_.fn = reinterpret_cast<void *>(+[](int event, void *payload, void *user_data) {
        auto *self = static_cast<alloc_counter *>(user_data);
        if (event == AP_EVENT_ALLOC) {
            self->count += 1;
            self->last_payload = payload;
        }
    });
    node_.user_data = this;
    node_.handle = &node_;
    node_.next = header_->callbacks;
    header_->callbacks = &node_;
}

// Sets the list head back to this node's successor, which is right only while this node is still
// the head: counters on one header must be destroyed in reverse order of construction.
alloc_counter::~alloc_counter() { header_->callbacks = node_.next; }

// The header is found from the payload, and the three fields are saved in the initializer list
// before the body overwrites them.
starved_allocator::starved_allocator(void *payload)
    : header_(c_ap_protocol_from_ptr(payload)),
      shm_ctx_(header_->shm_ctx),
      heap_(header_->heap),
      with_freelist_(header_->with_freelist) {
    header_->shm_ctx = nullptr;
    header_->heap = nullptr;
    header_->with_freelist = 1;
}

starved_allocator::~starved_allocator() {
    header_->shm_ctx = shm_ctx_;
    header_->heap = heap_;
    header_->with_freelist = with_freelist_;
}

// Tries "collide-0", "collide-1" and so on until count keys hash to home. home must be below
// map->capacity, or no key ever matches and the loop never ends.
std::vector<std::string> keys_with_home(const slotwell_ex_header *map, uint64_t home, int count) {
    std::vector<std::string> keys;
    for (int i = 0; static_cast<int>(keys.size()) < count; ++i) {
        std::string key = "collide-" + std::to_string(i);
        if (home_of(map, key) == home) keys.push_back(key);
    }
    return keys;
}

std::string get(const slotwell_ex_header *map, const std::string &key) {
    const uint8_t *value = nullptr;
    uint64_t len = 0;
    // Any failing status, an invalid key included, reads as "<absent>"; the length from get_ptr
    // keeps zero bytes in values.
    if (slotwell_ex_get_ptr(map, key.data(), key.size(), &value, &len) != BYTEMAP_OK) return "<absent>";
    return std::string(reinterpret_cast<const char *>(value), len);
}

std::vector<std::string> keys_in_order(const slotwell_ex_header *map) {
    std::vector<std::string> keys;
    const slotwell_ex_entry *prev = nullptr;
    for (const slotwell_ex_entry *e = map->head; e; e = e->next) {
        EXPECT_EQ(e->prev, prev) << "back link broken at entry " << keys.size();
        EXPECT_EQ(e->used, 1);
        keys.emplace_back(e->key, e->key_len);
        prev = e;
    }
    EXPECT_EQ(map->tail, prev);
    return keys;
}

// The used and deleted flags are added as 0 or 1 counts. For each live entry the walk goes from
// its home to its own slot, wrapping, and one never-used slot on that path makes it unreachable,
// counted once per entry. Example: capacity 8, hash 14, entry in slot 1: slots 6, 7 and 0 are
// checked.
slot_census census(const slotwell_ex_header *map) {
    slot_census c;
    for (uint64_t i = 0; i < map->capacity; ++i) {
        const slotwell_ex_entry *e = slot(map, i);
        c.live += e->used;
        c.tombstones += e->deleted;
        if (!e->used) continue;
        for (uint64_t j = e->hash % map->capacity; j != i; j = (j + 1) % map->capacity) {
            const slotwell_ex_entry *on_path = slot(map, j);
            if (!on_path->used && !on_path->deleted) {
                c.unreachable += 1;
                break;
            }
        }
    }
    return c;
}

}  // namespace vorda::test
