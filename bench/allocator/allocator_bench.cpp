// Allocation/free pairs of the allocator core against glibc malloc/free on the same sizes.
//
// Every pair returns its block at once, so the exact-bin paths measured are a bin pop and a bin
// push; the large size (100000) takes the large-bin first fit. The block cost includes the zero
// fill of the requested length, which malloc does not do: calloc/free is listed as well. After
// the runs, a table gives each pair's time as a ratio to malloc/free of the same size.
//
// Run: ./dev bench   (or build/bench/allocator_bench [--benchmark_filter=...])
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vorda/allocator_protocol/core/protocol.h"

namespace {

using namespace vorda;

constexpr size_t sizes[] = {16, 64, 1024, 100000};

block_header *block_of(void *payload) { return static_cast<block_header *>(payload) - 1; }

std::string prefix_for(const char *what) { return "/vorda_bench_" + std::to_string(::getpid()) + "_" + what; }

void malloc_free(benchmark::State &state, size_t size) {
    for (auto _ : state) {
        void *p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

void calloc_free(benchmark::State &state, size_t size) {
    for (auto _ : state) {
        void *p = std::calloc(1, size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

// c_heap_alloc then the return to the bin, as the protocol's release does it.
void heap_pair(benchmark::State &state, size_t size, bool with_lock) {
    heap_allocator *heap = c_heap_allocator_new();
    win::CRITICAL_SECTION *lock = with_lock ? &heap->lock : nullptr;
    for (auto _ : state) {
        void *p = c_heap_alloc(heap, size, lock);
        benchmark::DoNotOptimize(p);
        if (lock != nullptr) win::EnterCriticalSection(lock);
        c_ap_bin_push(heap->bins, block_of(p));
        if (lock != nullptr) win::LeaveCriticalSection(lock);
    }
    c_heap_allocator_free(heap);
}

void shm_pair(benchmark::State &state, size_t size, bool with_lock) {
    shm_allocator_ctx *ctx = pagewarden_new(nullptr, prefix_for("shm").c_str());
    if (ctx == nullptr) {
        state.SkipWithError("pagewarden_new failed");
        return;
    }
    win::CRITICAL_SECTION *lock = with_lock ? &ctx->root->lock : nullptr;
    for (auto _ : state) {
        void *p = c_shm_request(ctx, size, 0, lock);
        benchmark::DoNotOptimize(p);
        c_shm_free(p, lock);
    }
    pagewarden_free(ctx);
}

enum class Backend { calloc_, heap, shm };

void protocol_pair(benchmark::State &state, size_t size, Backend backend) {
    heap_allocator *heap = backend == Backend::heap ? c_heap_allocator_new() : nullptr;
    shm_allocator_ctx *ctx =
        backend == Backend::shm ? pagewarden_new(nullptr, prefix_for("protocol").c_str()) : nullptr;
    if (backend == Backend::shm && ctx == nullptr) {
        state.SkipWithError("pagewarden_new failed");
        return;
    }
    for (auto _ : state) {
        allocator_protocol *h = c_ap_allocator_protocol_new(size, ctx, heap, 1);
        benchmark::DoNotOptimize(h);
        c_ap_free(c_ap_payload(h));
    }
    pagewarden_free(ctx);
    c_heap_allocator_free(heap);
}

// The scan every context creation runs (and so every import that makes sharegate's context).
void stale_scan(benchmark::State &state) {
    const std::string prefix = prefix_for("scan");
    for (auto _ : state) c_shm_cleanup_stale(prefix.c_str());
}

// Keeps each run's time next to the console output, for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (!run.skipped && run.run_type == Run::RT_Iteration)
                ns[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        std::printf(
            "\nratio to malloc/free of the same size (goal: exact-bin pair <= 1.0 "
            "without lock, <= 2.0 with lock)\n");
        std::printf("%-34s %10s %10s %8s\n", "pair", "ns", "malloc ns", "ratio");
        for (const auto &[name, t] : ns) {
            const size_t slash = name.rfind('/');
            if (slash == std::string::npos || name.rfind("malloc_free", 0) == 0 ||
                name.rfind("stale_scan", 0) == 0)
                continue;
            std::string size = name.substr(slash + 1);
            auto base = ns.find("malloc_free/" + size);
            if (base != ns.end())
                std::printf("%-34s %10.1f %10.1f %8.2f\n", name.c_str(), t, base->second, t / base->second);
        }
    }
};

// --with-parked-thread: one more thread, asleep for the whole run, as in a process where other
// threads exist. From its start glibc no longer reports a single-threaded process, so the
// critical sections take their compare-and-swap path; a process never returns to the other
// path, hence a run of its own.
bool take_parked_thread_flag(int &argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--with-parked-thread") == 0) {
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    std::thread parked;
    std::promise<void> release;
    if (take_parked_thread_flag(argc, argv))
        parked = std::thread([done = release.get_future()]() mutable { done.wait(); });
    for (size_t size : sizes) {
        const std::string s = std::to_string(size);
        benchmark::RegisterBenchmark("malloc_free/" + s, malloc_free, size);
        benchmark::RegisterBenchmark("calloc_free/" + s, calloc_free, size);
        benchmark::RegisterBenchmark("heap_pair_nolock/" + s, heap_pair, size, false);
        benchmark::RegisterBenchmark("heap_pair_lock/" + s, heap_pair, size, true);
        benchmark::RegisterBenchmark("shm_request_pair_nolock/" + s, shm_pair, size, false);
        benchmark::RegisterBenchmark("shm_request_pair_lock/" + s, shm_pair, size, true);
        benchmark::RegisterBenchmark("protocol_calloc/" + s, protocol_pair, size, Backend::calloc_);
        benchmark::RegisterBenchmark("protocol_heap_lock/" + s, protocol_pair, size, Backend::heap);
        benchmark::RegisterBenchmark("protocol_shm_lock/" + s, protocol_pair, size, Backend::shm);
    }
    benchmark::RegisterBenchmark("stale_scan", stale_scan)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    if (parked.joinable()) {
        release.set_value();
        parked.join();
    }
    return 0;
}
