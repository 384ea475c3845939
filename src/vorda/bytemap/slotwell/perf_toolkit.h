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

#include "vorda/bytemap/slotwell/module_state.h"

#include <cstddef>
#include <cstdint>

namespace slotwell {
extern PyTypeObject ByteMapPerformanceTestToolkitType;
ClassSteps performance_test_toolkit_steps();  // what the exec step does for the class (module_state.h)
}  // namespace slotwell
