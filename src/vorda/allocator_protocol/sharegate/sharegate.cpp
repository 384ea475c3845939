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
        // The root's name carries the process id, so a live process of another pid namespace
        // that shares /dev/shm and has the same id keeps this process from having one.
        const int err = errno;
        win::WCHAR root[vorda::AP_SHM_NAME_LEN];
        const bool taken_by_live =
            err == EEXIST &&
            vorda::c_shm_probe_name(SHAREGATE_PREFIX, "ac", win::GetCurrentProcessId(), root) &&
            win::shm_maker_holds(root) == 1;
        char message[200];
        PyOS_snprintf(
            message, sizeof message, "sharegate: no shared-memory context (%s%s)", std::strerror(err),
            taken_by_live ? ": its root's name is held by a live process of another pid namespace" : "");
        return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
    }
    return 0;
}

}  // namespace

PYRT_MODULE(sharegate, "vorda.allocator_protocol.sharegate", nullptr, sharegate_body)
