// ByteMapPerformanceTestToolkit: times a byte map against a dict on the same generated data.
//
//     class ByteMapPerformanceTestToolkit:
//         def __init__(self, n_iters=1000, n_payloads=1000):
//             self.py_keys = [b"bench_key_%08d" % i for i in range(n_payloads)]
//             self.py_payloads = [object() for _ in range(n_payloads)]
//             # c_map: byte map, key i -> id(payload i) as 8 little-endian bytes
//             # py_map: dict, key i decoded -> payload i
//         def c_map_set_routine(self) -> float: ...   # seconds summed over n_iters insert passes
//         def py_map_set_routine(self) -> float: ...
//         def c_map_get_routine(self) -> float: ...   # seconds summed over n_iters lookup passes
//         def py_map_get_routine(self) -> float: ...
//         def run_test(self) -> dict: ...            # the four routines, timings and checksums
//         @staticmethod
//         def gen_seq_id(addr) -> int: ...
//         n_iters, n_payloads, py_keys, py_payloads  # read-only
//
// Every clock reading calls the module attribute perf_counter, looked up at the reading, so a
// replacement of slotwell.perf_counter takes effect at once.
#pragma once

#include "vorda/bytemap/slotwell/slotwell.h"

#include <cstddef>
#include <cstdint>

struct ByteMapPerformanceTestToolkitObject;

// Slots 0 to 3 are the class's own steps. Slots 4 to 8 take `dispatch`: when set, a Python
// subclass's method of the same name runs in place of the native body. Every slot reports failure
// only as a pending exception, which the caller tests after each call.
struct ByteMapPerformanceTestToolkitTable {
    void (*c_gen_keys)(ByteMapPerformanceTestToolkitObject *self);
    void (*c_gen_payloads)(ByteMapPerformanceTestToolkitObject *self);
    void (*c_prepare_py_map)(ByteMapPerformanceTestToolkitObject *self);
    void (*c_prepare_c_map)(ByteMapPerformanceTestToolkitObject *self);
    double (*c_map_set_routine)(ByteMapPerformanceTestToolkitObject *self, int dispatch);
    double (*py_map_set_routine)(ByteMapPerformanceTestToolkitObject *self, int dispatch);
    double (*c_map_get_routine)(ByteMapPerformanceTestToolkitObject *self, int dispatch);
    double (*py_map_get_routine)(ByteMapPerformanceTestToolkitObject *self, int dispatch);
    PyObject *(*run_test)(ByteMapPerformanceTestToolkitObject *self, int dispatch);  // dict or None
};

struct ByteMapPerformanceTestToolkitObject {
    PyObject_HEAD
    ByteMapPerformanceTestToolkitTable *table;
    // Entry i holds the address of payload i and one reference to it, so the word stays the
    // address of a live object whatever callers do to py_payloads.
    uint64_t *c_payloads;
    // Entry i points at the text of key i's bytes object and holds one reference to that object.
    const char **c_keys;
    size_t n_iters;
    size_t n_payloads;
    PyObject *py_keys;      // list
    PyObject *py_payloads;  // list
    vorda::slotwell_ex_header *c_map;
    PyObject *py_map;       // dict
    uint64_t c_checksum;
    uint64_t py_checksum;
};

#ifdef Py_GIL_DISABLED
static_assert(sizeof(ByteMapPerformanceTestToolkitObject) == 120);
#endif

namespace slotwell {
extern PyTypeObject ByteMapPerformanceTestToolkitType;
}  // namespace slotwell
