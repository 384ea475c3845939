// Every compile-time constant of the package, grouped by family.
//
// The native cores read their values from here and dialpane publishes them, so each value exists
// once. Keep each family together under its comment line; where dialpane publishes a family, its
// members stand here in dialpane's order, and values it does not publish come last.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorda {

// AP_: the 96-byte allocator-protocol header in front of every block.
inline constexpr int AP_ALLOC_VIGILANT = 1;               // integrity checks always compiled in
inline constexpr uint64_t AP_ALLOC_MAGIC = 0xCFBBBBFC;    // magic of a live header
inline constexpr uint64_t AP_DEALLOC_MAGIC = 0xDEADDEAD;  // magic written into a freed header
inline constexpr int AP_DECREF_AUTOFREE = 1;              // the last decref frees the ownership tree
inline constexpr bool AP_ALLOC_WITH_LOCK = true;          // flags of the default schematic
inline constexpr bool AP_ALLOC_WITH_SHM = false;
inline constexpr bool AP_ALLOC_WITH_FREELIST = true;

// AP_EVENT_: codes passed as the first argument to allocator-protocol listeners.
inline constexpr int AP_EVENT_ALLOC = 0;            // a block was made from a schematic
inline constexpr int AP_EVENT_FREE = 1;             // a block is about to be freed
inline constexpr int AP_EVENT_INCREF = 0x201;       // the count went up
inline constexpr int AP_EVENT_DECREF = 0x202;       // the count went down, still above 0
inline constexpr int AP_EVENT_LAST_DECREF = 0x203;  // the count reached 0

// AP_HEAP_: heap pages, size classes and bins (the bin layout is shared with shared memory).
inline constexpr size_t AP_HEAP_AUTOPAGE_CAPACITY = 65536;  // default first-page size
inline constexpr size_t AP_HEAP_AUTOPAGE_CAPACITY_MAX = 16777216;
inline constexpr size_t AP_HEAP_AUTOPAGE_ALIGNMENT = 4096;  // page sizes rounded up to this
inline constexpr size_t AP_HEAP_EXACT_BIN_COUNT = 8192;     // bins 1..8192: blocks of 8..65536
inline constexpr size_t AP_HEAP_LARGE_BIN_COUNT = 9;        // bins 8193..8201, one per power of 2
inline constexpr size_t AP_HEAP_BIN_COUNT =
    AP_HEAP_EXACT_BIN_COUNT + AP_HEAP_LARGE_BIN_COUNT + 1;    // 8202, bin 0 unused
inline constexpr size_t AP_HEAP_PAGE_EXTEND_MAX = 134217728;  // cap of the doubled page size
inline constexpr size_t AP_HEAP_PAGE_FIT_TO_REQUEST = 0;      // pages grow by doubling only
inline constexpr size_t AP_HEAP_EXACT_BIN_PROBE_COUNT = 2;    // bins tried above an empty one

// AP_SHM_: named shared-memory roots and pages.
inline constexpr size_t AP_SHM_AUTOPAGE_CAPACITY = 65536;
inline constexpr size_t AP_SHM_AUTOPAGE_CAPACITY_MAX = 16777216;
inline constexpr size_t AP_SHM_AUTOPAGE_ALIGNMENT = 4096;
inline constexpr char AP_SHM_ALLOCATOR_PREFIX[] = "/c_vorda_shm";  // default prefix of object names
inline constexpr size_t AP_SHM_ALLOCATOR_DEFAULT_REGION_SIZE = 0x2000000000;
inline constexpr size_t AP_SHM_NAME_LEN = 256;   // every name buffer, terminator included
inline constexpr size_t AP_SHM_PREFIX_MAX = 64;  // a prefix has at most 63 bytes
inline constexpr size_t AP_SHM_EXACT_BIN_COUNT = AP_HEAP_EXACT_BIN_COUNT;
inline constexpr size_t AP_SHM_LARGE_BIN_COUNT = AP_HEAP_LARGE_BIN_COUNT;
inline constexpr size_t AP_SHM_BIN_COUNT = AP_HEAP_BIN_COUNT;  // 8202
inline constexpr size_t AP_SHM_PAGE_EXTEND_MAX = 134217728;
inline constexpr size_t AP_SHM_PAGE_FIT_TO_REQUEST = 0;
inline constexpr size_t AP_SHM_EXACT_BIN_PROBE_COUNT = 2;
inline constexpr int AP_SHM_STALE_CHECK = 1;    // context creation runs the stale scan
inline constexpr int AP_SHM_UNLINK_ON_MAP = 1;  // mapping handles closed once mapped

// 2^64 / golden ratio (0x9E3779B97F4A7C15): the maps' salts, and the seed of the multipliers that
// flat_set.h draws.
inline constexpr uint64_t FIBONACCI_HASH_MULTIPLIER = 0x9E3779B97F4A7C15;

// BYTEMAP_: the byte map (slot counts of its table, growth, salt).
inline constexpr size_t MIN_BYTEMAP_CAPACITY = 16;      // smaller requests are raised to it
inline constexpr size_t DEFAULT_BYTEMAP_CAPACITY = 64;  // slot count when 0 is asked for
inline constexpr size_t BYTEMAP_GROWTH_FACTOR = 2;      // a table that must grow doubles
inline constexpr size_t MAX_BYTEMAP_CAPACITY = static_cast<size_t>(INT64_MAX) / 56;  // 0x249249249249249
inline constexpr uint64_t BYTEMAP_SALT_MAGIC = FIBONACCI_HASH_MULTIPLIER;            // mixed into salts

// ISTR_: the interned-string pools of wordcellar, published as they are built there.
inline constexpr size_t ISTR_INITIAL_CAPACITY = 4096;
inline constexpr int ISTR_USE_BYTEMAP_BACKEND = 0;
inline constexpr uint64_t FNV_OFFSET_BASIS = 0xCBF29CE484222325;  // 64-bit FNV-1a offset basis
inline constexpr uint64_t FNV_PRIME = 0x100000001B3;              // 64-bit FNV prime

}  // namespace vorda
