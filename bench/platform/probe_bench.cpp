// The cost of the stale scans' probes for names that do not exist: one round is 65536 probes,
// as a scan over every process id below 65536 makes at import.
#include "platform/windows.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

constexpr int kProbes = 65536;

// The probe names of a scan, under a prefix nothing uses.
std::vector<std::u16string> probe_names() {
    std::vector<std::u16string> names;
    for (int id = 0; id < kProbes; ++id) {
        char narrow[64];
        std::snprintf(narrow, sizeof narrow, "Global\\bench_no_such_prefix_%d_ac_%x", getpid(), id);
        names.emplace_back(narrow, narrow + std::char_traits<char>::length(narrow));
    }
    return names;
}

void BM_OpenFileMappingMisses(benchmark::State &state) {
    auto names = probe_names();
    for (auto _ : state) {
        int found = 0;
        for (const auto &n : names)
            found += win::OpenFileMappingW(win::FILE_MAP_READ, win::FALSE, n.c_str()) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kProbes);
}
BENCHMARK(BM_OpenFileMappingMisses)->Unit(benchmark::kMillisecond);

// What the same probes cost as plain failed opens, without the cached listing.
void BM_ShmOpenMisses(benchmark::State &state) {
    std::vector<std::string> names;
    for (const auto &n : probe_names()) {
        char posix[300];
        win::posix_shm_name(n.c_str(), posix, sizeof posix);
        names.emplace_back(posix);
    }
    for (auto _ : state) {
        int found = 0;
        for (const auto &n : names) {
            int fd = shm_open(n.c_str(), O_RDONLY, 0);
            found += fd >= 0;
            if (fd >= 0) close(fd);
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kProbes);
}
BENCHMARK(BM_ShmOpenMisses)->Unit(benchmark::kMillisecond);

// A whole scan: the live set from one snapshot, then a probe for every other id below 65536.
void BM_StaleScan(benchmark::State &state) {
    auto names = probe_names();
    std::vector<unsigned char> live(kProbes / 8);
    for (auto _ : state) {
        std::fill(live.begin(), live.end(), 0);
        win::HANDLE snap = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0);
        win::PROCESSENTRY32W e{};
        e.dwSize = sizeof e;
        for (win::BOOL ok = win::Process32FirstW(snap, &e); ok; ok = win::Process32NextW(snap, &e))
            if (e.th32ProcessID < kProbes) live[e.th32ProcessID / 8] |= 1 << (e.th32ProcessID % 8);
        win::CloseHandle(snap);
        int found = 0;
        for (int id = 1; id < kProbes; ++id)
            if (!(live[id / 8] & (1 << (id % 8))))
                found += win::OpenFileMappingW(win::FILE_MAP_READ, win::FALSE, names[id].c_str()) != nullptr;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_StaleScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
