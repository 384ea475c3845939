// The byte map against std::unordered_map<std::string, uint64_t> on the same keys (16 to 24 bytes)
// and 8-byte values: insert, get, contains and pop at 1e3, 1e5 and 1e6 keys, and the cost of
// growth (maps from 64 slots against maps made large enough up front). The byte map lives in heap
// pages with the lock on, as the default schematic places it.
//
// After the usual table, a summary gives ns per operation for each map and the ratio byte map /
// std::unordered_map (below 1.0: the byte map is faster), each the fastest of its repetitions:
//
//   bytemap_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorda/bytemap/core/bytemap.h"

namespace vorda {
namespace {

allocator_protocol *default_like_schematic() {
    static allocator_protocol schematic = [] {
        allocator_protocol s{};
        s.heap = c_heap_allocator_new();
        s.with_lock = 1;
        s.with_freelist = 1;
        return s;
    }();
    return &schematic;
}

// n distinct keys of 16 to 24 bytes, the same for every benchmark of that size.
const std::vector<std::string> &keys_of(size_t n) {
    static std::map<size_t, std::vector<std::string>> cache;
    std::vector<std::string> &keys = cache[n];
    if (keys.empty()) {
        std::mt19937_64 rng(n);
        std::uniform_int_distribution<int> len(16, 24);
        std::uniform_int_distribution<int> ch('a', 'z');
        keys.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            std::string k(len(rng), 'x');
            for (char &c : k) c = static_cast<char>(ch(rng));
            // A unique stem keeps the keys distinct without a set.
            const std::string stem = std::to_string(i);
            k.replace(0, stem.size(), stem);
            keys.push_back(std::move(k));
        }
    }
    return keys;
}

// The same keys in a shuffled order, for lookups that do not follow insertion order.
const std::vector<std::string> &lookup_order(size_t n) {
    static std::map<size_t, std::vector<std::string>> cache;
    std::vector<std::string> &order = cache[n];
    if (order.empty()) {
        order = keys_of(n);
        std::shuffle(order.begin(), order.end(), std::mt19937_64(n + 1));
    }
    return order;
}

struct bytemap_impl {
    explicit bytemap_impl(uint64_t capacity) : map(slotwell_ex_new(capacity, 8, default_like_schematic())) {
        if (!map) std::abort();
    }
    ~bytemap_impl() { slotwell_ex_free(map); }
    bytemap_impl(const bytemap_impl &) = delete;
    bytemap_impl &operator=(const bytemap_impl &) = delete;

    int insert(const std::string &k, uint64_t v) {
        return slotwell_ex_set(map, k.data(), k.size(), reinterpret_cast<const uint8_t *>(&v), 8, 0);
    }
    uint64_t get(const std::string &k) const {
        uint64_t v = 0;
        slotwell_ex_get(map, k.data(), k.size(), reinterpret_cast<uint8_t *>(&v));
        return v;
    }
    bool contains(const std::string &k) const {
        return slotwell_ex_contains(map, k.data(), k.size()) == BYTEMAP_OK;
    }
    int pop(const std::string &k) { return slotwell_ex_pop(map, k.data(), k.size(), 0, nullptr, nullptr); }
    uint64_t size() const { return map->size; }

    slotwell_ex_header *map;
};

struct stdmap_impl {
    explicit stdmap_impl(uint64_t capacity) {
        if (capacity > DEFAULT_BYTEMAP_CAPACITY) m.reserve(capacity / 2);
    }
    int insert(const std::string &k, uint64_t v) {
        m.insert_or_assign(k, v);
        return 0;
    }
    uint64_t get(const std::string &k) const {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
    }
    bool contains(const std::string &k) const { return m.find(k) != m.end(); }
    int pop(const std::string &k) { return m.erase(k) ? 0 : -4; }
    uint64_t size() const { return m.size(); }

    std::unordered_map<std::string, uint64_t> m;
};

// A capacity at which n keys never make the byte map grow, a power of two like the ones growth
// makes; std::unordered_map reserves n for it.
uint64_t presized(uint64_t n) { return std::bit_ceil(2 * n + 1); }

template <class Impl>
void filled(Impl &map, const std::vector<std::string> &keys) {
    for (size_t i = 0; i < keys.size(); ++i) map.insert(keys[i], i);
    if (map.size() != keys.size()) std::abort();
}

void per_key(benchmark::State &state, size_t n) {
    state.counters["keys"] = static_cast<double>(n);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Inserts every key into a fresh map of the given capacity; making and releasing the map are
// not timed.
template <class Impl>
void insert_all(benchmark::State &state, uint64_t capacity) {
    const auto &keys = keys_of(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto *map = new Impl(capacity);
        state.ResumeTiming();
        for (size_t i = 0; i < keys.size(); ++i) benchmark::DoNotOptimize(map->insert(keys[i], i));
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    per_key(state, keys.size());
}

template <class Impl>
void BM_insert(benchmark::State &state) {
    insert_all<Impl>(state, DEFAULT_BYTEMAP_CAPACITY);
}

template <class Impl>
void BM_insert_presized(benchmark::State &state) {
    insert_all<Impl>(state, presized(state.range(0)));
}

// Looks every key up in a map of all of them, in shuffled order, with op (get or contains).
template <class Impl, class Op>
void lookup_all(benchmark::State &state, Op op) {
    const auto &order = lookup_order(state.range(0));
    Impl map(DEFAULT_BYTEMAP_CAPACITY);
    filled(map, keys_of(order.size()));
    for (auto _ : state)
        for (const std::string &k : order) benchmark::DoNotOptimize(op(map, k));
    per_key(state, order.size());
}

template <class Impl>
void BM_get(benchmark::State &state) {
    lookup_all<Impl>(state, [](const Impl &map, const std::string &k) { return map.get(k); });
}

template <class Impl>
void BM_contains(benchmark::State &state) {
    lookup_all<Impl>(state, [](const Impl &map, const std::string &k) { return map.contains(k); });
}

template <class Impl>
void BM_pop(benchmark::State &state) {
    const auto &order = lookup_order(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto *map = new Impl(DEFAULT_BYTEMAP_CAPACITY);
        filled(*map, keys_of(order.size()));
        state.ResumeTiming();
        for (const std::string &k : order) benchmark::DoNotOptimize(map->pop(k));
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    per_key(state, order.size());
}

}  // namespace

// Warm-up first: the first maps of a size make the heap allocator (and malloc) take fresh pages
// from the system, whose page faults are paid once and then never again in a long-lived process.
#define VORDA_BENCH_PAIR(fn)                                                                        \
    BENCHMARK_TEMPLATE(fn, bytemap_impl)->Arg(1000)->Arg(100000)->Arg(1000000)->MinWarmUpTime(0.3); \
    BENCHMARK_TEMPLATE(fn, stdmap_impl)->Arg(1000)->Arg(100000)->Arg(1000000)->MinWarmUpTime(0.3)

VORDA_BENCH_PAIR(BM_insert);
VORDA_BENCH_PAIR(BM_insert_presized);
VORDA_BENCH_PAIR(BM_get);
VORDA_BENCH_PAIR(BM_contains);
VORDA_BENCH_PAIR(BM_pop);

}  // namespace vorda

namespace {

// Collects ns per key of every run and prints the ratios once all have run.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const auto keys = run.counters.find("keys");
            if (keys == run.counters.end()) continue;
            // BM_get<bytemap_impl>/1000/min_warmup_time:0.300
            const std::string name = run.benchmark_name();
            const size_t lt = name.find('<');
            const size_t gt = name.find('>');
            const std::string op = name.substr(3, lt - 3);
            const bool is_bytemap = name.find("bytemap_impl") != std::string::npos;
            const std::string n = name.substr(gt + 2, name.find('/', gt + 2) - (gt + 2));
            const double ns = run.real_accumulated_time * 1e9 / run.iterations / keys->second.value;
            // The fastest repetition is the one least disturbed by the rest of the machine.
            auto &side = is_bytemap ? byte_map_ : std_map_;
            const auto [it, fresh] = side.emplace(op + "/" + n, ns);
            if (!fresh) it->second = std::min(it->second, ns);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-26s %14s %14s %8s\n", "operation/keys", "bytemap ns/op", "std ns/op", "ratio");
        for (const char *op : {"insert", "insert_presized", "get", "contains", "pop"}) {
            for (const char *n : {"1000", "100000", "1000000"}) {
                const std::string row = std::string(op) + "/" + n;
                if (!byte_map_.count(row) || !std_map_.count(row)) continue;
                std::printf("%-26s %14.1f %14.1f %8.2f\n", row.c_str(), byte_map_[row], std_map_[row],
                            byte_map_[row] / std_map_[row]);
            }
        }
        for (const char *n : {"1000", "100000", "1000000"}) {
            const std::string grown = std::string("insert/") + n;
            const std::string sized = std::string("insert_presized/") + n;
            if (byte_map_.count(grown) && byte_map_.count(sized))
                std::printf("growth from 64 slots, %-8s keys: %.1f ns/key (%.2fx the presized insert)\n", n,
                            byte_map_[grown] - byte_map_[sized], byte_map_[grown] / byte_map_[sized]);
        }
    }

  private:
    std::map<std::string, double> byte_map_;
    std::map<std::string, double> std_map_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
