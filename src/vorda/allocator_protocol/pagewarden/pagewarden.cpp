// vorda.allocator_protocol.pagewarden: the class NtSharedMemoryAllocator and the compile-time
// settings of the shared-memory allocator. The module binds nothing from the rest of the package
// and exports no native variables.
#include "pyrt/pyrt.h"
#include "vorda/allocator_protocol/pagewarden/messages.h"
#include "vorda/allocator_protocol/pagewarden/pagewarden.h"
#include "vorda/constants.h"

namespace {

struct IntConstant {
    const char *name;
    unsigned long long value;
};

// In the order the module publishes them, after the class and around the prefix.
constexpr IntConstant autopage_constants[] = {
    {"AP_SHM_AUTOPAGE_CAPACITY", vorda::AP_SHM_AUTOPAGE_CAPACITY},
    {"AP_SHM_AUTOPAGE_CAPACITY_MAX", vorda::AP_SHM_AUTOPAGE_CAPACITY_MAX},
    {"AP_SHM_AUTOPAGE_ALIGNMENT", vorda::AP_SHM_AUTOPAGE_ALIGNMENT},
};
constexpr IntConstant name_and_switch_constants[] = {
    {"AP_SHM_NAME_LEN", vorda::AP_SHM_NAME_LEN},
    {"AP_SHM_PREFIX_MAX", vorda::AP_SHM_PREFIX_MAX},
    {"AP_SHM_ALLOCATOR_DEFAULT_REGION_SIZE", vorda::AP_SHM_ALLOCATOR_DEFAULT_REGION_SIZE},
    {"AP_SHM_STALE_CHECK", vorda::AP_SHM_STALE_CHECK},
    {"AP_SHM_UNLINK_ON_MAP", vorda::AP_SHM_UNLINK_ON_MAP},
};

template <size_t N>
int add_int_constants(PyObject *module, const IntConstant (&constants)[N]) {
    for (const IntConstant &c : constants) {
        pyrt::Ref value(PyLong_FromUnsignedLongLong(c.value));
        if (!value || PyModule_AddObjectRef(module, c.name, value.get()) < 0) return -1;
    }
    return 0;
}

int pagewarden_body(PyObject *module) {
    if (pagewarden_ready_allocator_class(module) < 0 || pagewarden_install_allocator_methods() < 0) return -1;
    if (add_int_constants(module, autopage_constants) < 0 ||
        PyModule_AddStringConstant(module, "AP_SHM_ALLOCATOR_PREFIX", vorda::AP_SHM_ALLOCATOR_PREFIX) < 0)
        return -1;
    return add_int_constants(module, name_and_switch_constants);
}

}  // namespace

PYRT_MODULE(pagewarden, "vorda.allocator_protocol.pagewarden", pagewarden_text::MODULE_DOC, pagewarden_body)
