// Coverage-guided differential fuzzing of the byte-map core (libFuzzer): each input is decoded into
// a map in one of the three allocators and a run of operations on it and on the model (values plus
// insertion order), and a registrant rebuilds the contents from the events alone. After every
// operation the status, the size, the insertion list with its back links, every stored value and
// the events' view must agree with the model, and every rebuild an insert makes must be the one
// the growth rule gives; at the end every key is looked up, the slot states are counted and a
// clone is compared. Any divergence prints what differed and aborts, which libFuzzer reports as a
// crash with the input saved.
//
//   ./dev fuzz [seconds]    builds this with clang and runs it
//
// The run prints the number of operations it checked when it ends.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "map_support.h"

// The rehash to the largest representable capacity asks its allocator for exabytes; under
// AddressSanitizer that must fail as a refused calloc does.
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace vorda::test {
namespace {

uint64_t operations = 0;

[[noreturn]] void diverged(const char *format, ...) {
    std::fprintf(stderr, "bytemap_fuzz: divergence after %llu operations: ",
                 static_cast<unsigned long long>(operations));
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::abort();
}

void expect_status(const char *what, int got, int want) {
    if (got != want) diverged("%s returned %d, the model says %d", what, got, want);
}

std::string as_string(const uint8_t *p, uint64_t len) {
    return std::string(reinterpret_cast<const char *>(p), len);
}

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The homes live for the whole run (a shared-memory context per input would dominate the time);
// each map is freed at the end of its input, so their blocks go back to the bins for the next.
allocator_home &home_for(int index) {
    static allocator_home *homes[3] = {};
    static const bool at_exit = std::atexit([] {
                                    for (allocator_home *&h : homes) delete std::exchange(h, nullptr);
                                    std::fprintf(stderr, "bytemap_fuzz: %llu operations checked\n",
                                                 static_cast<unsigned long long>(operations));
                                }) == 0;
    (void)at_exit;
    if (!homes[index]) homes[index] = new allocator_home(static_cast<backend>(index));
    return *homes[index];
}

// A fixed pool, so that inputs meet the same keys again: lengths 1 to 16, some with zero bytes
// (explicit lengths allow them), some prefixes of others.
const std::vector<std::string> &key_pool() {
    static const std::vector<std::string> pool = [] {
        std::vector<std::string> keys;
        for (int i = 0; i < 48; ++i) {
            std::string key = "k" + std::to_string(i);
            if (i % 5 == 1) key.push_back('\0');
            if (i % 7 == 2) key += std::string(i % 11, static_cast<char>(0x80 + i));
            keys.push_back(key);
        }
        keys.push_back(std::string(1, '\0'));
        keys.push_back("k1");  // also k1 followed by a zero byte above: the length tells them apart
        return keys;
    }();
    return pool;
}

class run {
  public:
    run(FuzzedDataProvider &in, allocator_home &home, uint64_t capacity, uint64_t slot_capacity)
        : in_(in),
          home_(home),
          slot_capacity_(slot_capacity),
          map_(slotwell_ex_new(capacity, slot_capacity, home.schematic())) {
        if (!map_)
            diverged("slotwell_ex_new(%llu, %llu) failed", static_cast<unsigned long long>(capacity),
                     static_cast<unsigned long long>(slot_capacity));
        attach_callback(map_.get(), &mirror::on_event, &events_);
    }

    void step();
    void check_list() const;
    void check_whole() const;

  private:
    std::string key();
    std::string value(bool may_exceed);
    void set(const std::string &k);
    void set_default(const std::string &k);
    void set_from_own_table(const std::string &k);
    void pop(const std::string &k);
    void lookup(const std::string &k) const;
    void rehash();
    void new_salt();
    void check_rebuild(const table_before &before, bool new_key) const;
    void check_clone() const;
    bool present(const std::string &k) const { return expected_.values.count(k) != 0; }

    FuzzedDataProvider &in_;
    allocator_home &home_;
    const uint64_t slot_capacity_;
    model expected_;
    mirror events_;  // before the map: it hears the map's last events when the map goes
    map_ptr map_;
};

std::string run::key() {
    const uint8_t pick = in_.ConsumeIntegral<uint8_t>();
    if (pick < 224) return key_pool()[pick % key_pool().size()];
    return in_.ConsumeRandomLengthString(24);  // may be empty: refused with -2
}

std::string run::value(bool may_exceed) {
    const uint64_t most = may_exceed ? slot_capacity_ + 2 : slot_capacity_;
    const auto len = in_.ConsumeIntegralInRange<uint64_t>(0, most);
    std::string v = in_.ConsumeBytesAsString(len);
    v.resize(len, '\x5a');  // the input ran out: pad, so that the length stays as chosen
    return v;
}

void run::set(const std::string &k) {
    const std::string v = value(true);
    // key_len 0 asks for strlen: only a key without zero bytes means the same key that way.
    const bool by_strlen = !k.empty() && k.find('\0') == std::string::npos && in_.ConsumeBool();
    const table_before before(map_.get());
    const int rc = slotwell_ex_set(map_.get(), k.c_str(), by_strlen ? 0 : k.size(), bytes(v), v.size(), 1);
    if (v.size() > slot_capacity_)
        return expect_status("set of a too long value", rc, BYTEMAP_ERR_VALUE_TOO_LARGE);
    if (k.empty()) return expect_status("set of an empty key", rc, BYTEMAP_ERR_INVALID_KEY);
    expect_status("set", rc, BYTEMAP_OK);
    check_rebuild(before, !present(k));
    expected_.set(k, v);
}

void run::set_default(const std::string &k) {
    const std::string v = value(true);
    const uint8_t *stored = nullptr;
    uint64_t stored_len = 0;
    const table_before before(map_.get());
    const int rc =
        slotwell_ex_set_default(map_.get(), k.data(), k.size(), bytes(v), v.size(), 2, &stored, &stored_len);
    if (v.size() > slot_capacity_)
        return expect_status("set_default of a too long value", rc, BYTEMAP_ERR_VALUE_TOO_LARGE);
    if (k.empty()) return expect_status("set_default of an empty key", rc, BYTEMAP_ERR_INVALID_KEY);
    expect_status("set_default", rc, BYTEMAP_OK);
    check_rebuild(before, !present(k));
    expected_.set_default(k, v);
    if (as_string(stored, stored_len) != expected_.values[k])
        diverged("set_default handed out a value other than the stored one");
}

// The value comes from the map's own table (another entry's value), which a growth may free.
void run::set_from_own_table(const std::string &k) {
    if (expected_.order.empty()) return;
    const std::string &source =
        expected_.order[in_.ConsumeIntegralInRange<size_t>(0, expected_.order.size() - 1)];
    const uint8_t *v = nullptr;
    uint64_t len = 0;
    expect_status("get_ptr of a stored key",
                  slotwell_ex_get_ptr(map_.get(), source.data(), source.size(), &v, &len), BYTEMAP_OK);
    const std::string copy = as_string(v, len);
    const table_before before(map_.get());
    const int rc = slotwell_ex_set(map_.get(), k.data(), k.size(), v, len, 3);
    if (k.empty()) return expect_status("set of an empty key", rc, BYTEMAP_ERR_INVALID_KEY);
    expect_status("set from the map's own table", rc, BYTEMAP_OK);
    check_rebuild(before, !present(k));
    expected_.set(k, copy);
}

void run::pop(const std::string &k) {
    uint8_t dst[64];
    uint64_t len = 0;
    const int rc = slotwell_ex_pop(map_.get(), k.data(), k.size(), 4, dst, &len);
    if (k.empty()) return expect_status("pop of an empty key", rc, BYTEMAP_ERR_INVALID_KEY);
    if (!present(k)) return expect_status("pop of an absent key", rc, BYTEMAP_ERR_NOT_FOUND);
    expect_status("pop", rc, BYTEMAP_OK);
    if (as_string(dst, len) != expected_.values[k])
        diverged("pop copied out a value other than the stored one");
    expected_.erase(k);
}

void run::lookup(const std::string &k) const {
    const int want = k.empty() ? BYTEMAP_ERR_INVALID_KEY : present(k) ? BYTEMAP_OK : BYTEMAP_ERR_NOT_FOUND;
    expect_status("contains", slotwell_ex_contains(map_.get(), k.data(), k.size()), want);
    uint8_t dst[64];
    expect_status("get", slotwell_ex_get(map_.get(), k.data(), k.size(), dst), want);
    const uint8_t *v = nullptr;
    uint64_t len = 0;
    expect_status("get_ptr", slotwell_ex_get_ptr(map_.get(), k.data(), k.size(), &v, &len), want);
    if (want == BYTEMAP_OK) {
        const std::string &stored = expected_.values.at(k);
        if (as_string(v, len) != stored || std::memcmp(dst, stored.data(), stored.size()) != 0)
            diverged("a lookup found a value other than the stored one");
    }
}

// Anywhere from below the live count (refused, nothing changes) to well above it, now and then
// zero or the largest representable capacity, whose table no allocator can give.
void run::rehash() {
    const uint64_t size = expected_.values.size();
    const uint64_t limit = slotwell_capacity_limit(map_->slot_size);
    uint64_t n;
    int want;
    switch (in_.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
            n = 0;
            want = BYTEMAP_ERR_INVALID_ARGS;
            break;
        case 1:
            n = limit;
            want = BYTEMAP_ERR_NO_MEMORY;
            break;
        case 2:
            n = limit + 1;
            want = BYTEMAP_ERR_INVALID_ARGS;
            break;
        default:
            n = (size > 2 ? size - 2 : 1) + in_.ConsumeIntegralInRange<uint64_t>(0, 2 * size + 20);
            want = n >= size ? BYTEMAP_OK : BYTEMAP_ERR_INVALID_ARGS;
    }
    const uint64_t capacity = map_->capacity;
    const slotwell_ex_entry *table = map_->table;
    expect_status("rehash", slotwell_ex_rehash(map_.get(), n, 5), want);
    if (want == BYTEMAP_OK ? map_->capacity != n : map_->capacity != capacity || map_->table != table)
        diverged("rehash to %llu left capacity %llu", static_cast<unsigned long long>(n),
                 static_cast<unsigned long long>(map_->capacity));
}

// Any salt, the map's own included: every entry is filed under it, in the same order.
void run::new_salt() {
    const uint64_t salt = in_.ConsumeIntegral<uint64_t>();
    expect_status("set_salt", slotwell_ex_set_salt(map_.get(), salt, 6), BYTEMAP_OK);
    if (map_->salt != salt) diverged("set_salt left another salt");
    for (const slotwell_ex_entry *e = map_->head; e; e = e->next) {
        uint64_t hash = 0;
        slotwell_hash(map_.get(), e->key, e->key_len, &hash);
        if (e->hash != hash) diverged("an entry kept a hash of the old salt");
    }
}

// Whether the insert rebuilt the table, and at which capacity, as the growth rule says.
void run::check_rebuild(const table_before &before, bool new_key) const {
    if (const std::string why = before.rebuild_divergence(map_.get(), new_key); !why.empty())
        diverged("%s", why.c_str());
}

void run::check_clone() const {
    map_ptr copy(slotwell_ex_clone(map_.get(), home_.schematic()));
    if (!copy) diverged("clone failed");
    if (copy->salt != map_->salt || copy->size != map_->size) diverged("the clone differs in salt or size");
    const slotwell_ex_entry *e = copy->head;
    for (const std::string &k : expected_.order) {
        if (!e || as_string(reinterpret_cast<const uint8_t *>(e->key), e->key_len) != k ||
            as_string(e->value, e->value_len) != expected_.values.at(k))
            diverged("the clone's insertion list differs from the model");
        e = e->next;
    }
    if (e) diverged("the clone holds more entries than the model");
}

void run::step() {
    const uint8_t op = in_.ConsumeIntegral<uint8_t>();
    if (op < 80)
        set(key());
    else if (op < 110)
        set_default(key());
    else if (op < 120)
        set_from_own_table(key());
    else if (op < 190)
        pop(key());
    else if (op < 235)
        lookup(key());
    else if (op < 244)
        rehash();
    else if (op < 247)
        new_salt();
    else if (op < 252) {
        slotwell_ex_clear(map_.get());
        expected_.clear();
    } else
        check_clone();
    ++operations;
}

// The counts, the insertion list (both directions) with every key and value, and the events' view.
void run::check_list() const {
    const slotwell_ex_header *m = map_.get();
    if (m->size != expected_.values.size())
        diverged("size %llu, the model holds %zu", static_cast<unsigned long long>(m->size),
                 expected_.values.size());
    if (m->occupied < m->size || m->occupied > m->capacity)
        diverged("occupied %llu outside [size, capacity]", static_cast<unsigned long long>(m->occupied));
    const slotwell_ex_entry *prev = nullptr;
    const slotwell_ex_entry *e = m->head;
    for (const std::string &k : expected_.order) {
        if (!e || e->prev != prev || e->used != 1 || e->deleted != 0)
            diverged("the insertion list breaks before key %td", &k - expected_.order.data());
        if (as_string(reinterpret_cast<const uint8_t *>(e->key), e->key_len) != k)
            diverged("the insertion list holds another key at %td", &k - expected_.order.data());
        if (as_string(e->value, e->value_len) != expected_.values.at(k))
            diverged("the entry of key %zu holds another value", &k - expected_.order.data());
        prev = e;
        e = e->next;
    }
    if (e || m->tail != prev) diverged("the insertion list runs past the model's last key or tail is wrong");
    if (events_.values != expected_.values) diverged("the contents told by the events differ from the model");
}

// Every key found, the slot states adding up, every live entry reachable from its home, a clone.
void run::check_whole() const {
    for (const std::string &k : expected_.order) lookup(k);
    const slotwell_ex_header *m = map_.get();
    uint64_t live = 0;
    uint64_t tombstones = 0;
    for (uint64_t i = 0; i < m->capacity; ++i) {
        const auto *e = reinterpret_cast<const slotwell_ex_entry *>(
            reinterpret_cast<const uint8_t *>(m->table) + i * m->slot_size);
        live += e->used;
        tombstones += e->deleted;
        if (!e->used) continue;
        for (uint64_t j = e->hash % m->capacity; j != i; j = (j + 1) % m->capacity) {
            const auto *on_path = reinterpret_cast<const slotwell_ex_entry *>(
                reinterpret_cast<const uint8_t *>(m->table) + j * m->slot_size);
            if (!on_path->used && !on_path->deleted)
                diverged("the entry in slot %llu cannot be reached from its home",
                         static_cast<unsigned long long>(i));
        }
    }
    if (live != m->size || live + tombstones != m->occupied)
        diverged("%llu live and %llu tombstones for size %llu, occupied %llu",
                 static_cast<unsigned long long>(live), static_cast<unsigned long long>(tombstones),
                 static_cast<unsigned long long>(m->size), static_cast<unsigned long long>(m->occupied));
    check_clone();
}

}  // namespace
}  // namespace vorda::test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace vorda::test;
    FuzzedDataProvider in(data, size);
    allocator_home &home = home_for(in.ConsumeIntegralInRange<int>(0, 2));
    const auto capacity = in.ConsumeIntegralInRange<uint64_t>(0, 40);
    const auto slot_capacity = in.ConsumeIntegralInRange<uint64_t>(1, 24);
    run r(in, home, capacity, slot_capacity);
    while (in.remaining_bytes() > 0) {
        r.step();
        r.check_list();
    }
    r.check_whole();
    return 0;
}
