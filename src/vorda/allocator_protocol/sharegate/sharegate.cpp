// vorda.allocator_protocol.sharegate: SHAREGATE ("shm_allocator_ctx *"), the shared-memory
// context of the default schematics.
//
// The context is made under a prefix of its own, so that an NtSharedMemoryAllocator with the
// default prefix can live in the same process. It lives as long as the process.
//
// Setting the environment variable VORDA_SHAREGATE_NULL to a non-empty value makes the module
// export NULL instead, which the importers accept (they fall back to calloc or fail their
// shared-memory allocations); tests of those paths use it in a subprocess.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pyrt/pyrt.h"
#include "vorda/allocator_protocol/core/shm.h"

namespace {

constexpr char SHAREGATE_PREFIX[] = "/c_vorda_sharegate";

vorda::shm_allocator_ctx *SHAREGATE = nullptr;

int sharegate_body(PyObject *module) {
    if (pyrt::export_variable(module, "SHAREGATE", &SHAREGATE, "shm_allocator_ctx *") < 0) return -1;
    if (PyModule_AddStringConstant(module, "SHAREGATE_PREFIX", SHAREGATE_PREFIX) < 0) return -1;
    const char *null_switch = std::getenv("VORDA_SHAREGATE_NULL");
    if (null_switch && *null_switch) return 0;

    errno = 0;
    SHAREGATE = vorda::pagewarden_new(nullptr, SHAREGATE_PREFIX);
    if (!SHAREGATE) {
        // Without a context the package still works from heap memory; say why shared memory won't.
        char message[160];
        PyOS_snprintf(message, sizeof message, "sharegate: no shared-memory context (%s)",
                      std::strerror(errno));
        return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
    }
    return 0;
}

}  // namespace

PYRT_MODULE(sharegate, "vorda.allocator_protocol.sharegate", nullptr, sharegate_body)
