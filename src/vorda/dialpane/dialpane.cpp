// vorda.dialpane: every compile-time constant of the package, read-only, grouped by component.
//
//     from types import MappingProxyType
//     _CONFIG = {"allocator_protocol": {"AP_ALLOC_VIGILANT": 1, ...}, "heap": {...}, "shm": {...},
//                "bytemap": {...}, "intern_string": {...}}     # kept natively, not an attribute
//     DIALPANE = MappingProxyType({group: MappingProxyType(values) for group, values in _CONFIG.items()})
//     __test__ = {}
//
// Importing it also binds every type and exported native variable of the package's other native
// modules, so a successful import shows that they all load and agree with the object sizes and
// signature texts compiled in here. What it binds is kept and never used.
#include "pyrt/pyrt.h"

#include <cstring>
#include <iterator>

#include "vorda/allocator_protocol/chunkery/chunkery.h"
#include "vorda/allocator_protocol/grantledger/grantledger.h"
#include "vorda/allocator_protocol/moundkeeper/moundkeeper.h"
#include "vorda/ambit/ambit.h"
#include "vorda/bytemap/slotwell/objects.h"
#include "vorda/constants.h"
#include "vorda/intern_string/wordcellar/wordcellar.h"

using pyrt::Ref;

namespace {

// ---------------------------------------------------------------------------------------------
// The constants, in the order they are published

enum class Kind { INT, SIZE, UINT64, BOOL, STRING };

// One published constant. number holds every numeric kind widened to unsigned long long, and
// value_of narrows it back by kind, so a STRING row leaves it 0 and a BOOL row holds 0 or 1.
struct Constant {
    const char *name;
    Kind kind;
    unsigned long long number;  // every kind but STRING; INT values are never negative here
    const char *string;
};

// An int is widened to unsigned long long. The values here are never negative, so the cast back to
// long in value_of returns the same number.
constexpr Constant int_c(const char *name, int v) {
    return {name, Kind::INT, static_cast<unsigned long long>(v), nullptr};
}
constexpr Constant size_c(const char *name, size_t v) { return {name, Kind::SIZE, v, nullptr}; }
// UINT64 keeps values with the top bit set, such as BYTEMAP_SALT_MAGIC, positive, because value_of
// converts them with PyLong_FromUnsignedLongLong rather than a signed call.
constexpr Constant u64_c(const char *name, uint64_t v) { return {name, Kind::UINT64, v, nullptr}; }
constexpr Constant bool_c(const char *name, bool v) { return {name, Kind::BOOL, v, nullptr}; }
constexpr Constant str_c(const char *name, const char *v) { return {name, Kind::STRING, 0, v}; }

// Spells the key from the constant's own name: C(int_c, AP_ALLOC_VIGILANT) becomes
// int_c("AP_ALLOC_VIGILANT", vorda::AP_ALLOC_VIGILANT), so a published key always matches the name
// in constants.h.
#define C(MAKE, NAME) MAKE(#NAME, vorda::NAME)

constexpr Constant allocator_protocol_group[] = {
    C(int_c, AP_ALLOC_VIGILANT),       C(u64_c, AP_ALLOC_MAGIC),      C(u64_c, AP_DEALLOC_MAGIC),
    C(int_c, AP_DECREF_AUTOFREE),      C(bool_c, AP_ALLOC_WITH_LOCK), C(bool_c, AP_ALLOC_WITH_SHM),
    C(bool_c, AP_ALLOC_WITH_FREELIST),
};
constexpr Constant heap_group[] = {
    C(size_c, AP_HEAP_AUTOPAGE_CAPACITY),     C(size_c, AP_HEAP_AUTOPAGE_CAPACITY_MAX),
    C(size_c, AP_HEAP_AUTOPAGE_ALIGNMENT),    C(size_c, AP_HEAP_EXACT_BIN_COUNT),
    C(size_c, AP_HEAP_LARGE_BIN_COUNT),       C(size_c, AP_HEAP_BIN_COUNT),
    C(size_c, AP_HEAP_PAGE_EXTEND_MAX),       C(size_c, AP_HEAP_PAGE_FIT_TO_REQUEST),
    C(size_c, AP_HEAP_EXACT_BIN_PROBE_COUNT),
};
constexpr Constant shm_group[] = {
    C(size_c, AP_SHM_AUTOPAGE_CAPACITY),
    C(size_c, AP_SHM_AUTOPAGE_CAPACITY_MAX),
    C(size_c, AP_SHM_AUTOPAGE_ALIGNMENT),
    C(str_c, AP_SHM_ALLOCATOR_PREFIX),
    C(size_c, AP_SHM_ALLOCATOR_DEFAULT_REGION_SIZE),
    C(size_c, AP_SHM_NAME_LEN),
    C(size_c, AP_SHM_PREFIX_MAX),
    C(size_c, AP_SHM_EXACT_BIN_COUNT),
    C(size_c, AP_SHM_LARGE_BIN_COUNT),
    C(size_c, AP_SHM_BIN_COUNT),
    C(size_c, AP_SHM_PAGE_EXTEND_MAX),
    C(size_c, AP_SHM_PAGE_FIT_TO_REQUEST),
    C(size_c, AP_SHM_EXACT_BIN_PROBE_COUNT),
};
constexpr Constant bytemap_group[] = {
    C(size_c, MIN_BYTEMAP_CAPACITY), C(size_c, DEFAULT_BYTEMAP_CAPACITY), C(size_c, BYTEMAP_GROWTH_FACTOR),
    C(size_c, MAX_BYTEMAP_CAPACITY), C(u64_c, BYTEMAP_SALT_MAGIC),
};
constexpr Constant intern_string_group[] = {
    C(size_c, ISTR_INITIAL_CAPACITY),
    C(int_c, ISTR_USE_BYTEMAP_BACKEND),
    C(u64_c, FNV_OFFSET_BASIS),
    C(u64_c, FNV_PRIME),
};

#undef C

struct Group {
    const char *name;
    const Constant *constants;
    size_t count;
};

// The count is deduced from the array's length, so adding a row to a group array needs no other
// change; bytemap_group gives a count of 5.
template <size_t N>
constexpr Group group(const char *name, const Constant (&constants)[N]) {
    return {name, constants, N};
}

// Dicts keep insertion order, so this is the order of the groups in _CONFIG and DIALPANE, and each
// group's rows keep their array order.
constexpr Group groups[] = {
    group("allocator_protocol", allocator_protocol_group),
    group("heap", heap_group),
    group("shm", shm_group),
    group("bytemap", bytemap_group),
    group("intern_string", intern_string_group),
};

// ---------------------------------------------------------------------------------------------
// What the import binds

struct TypeImport {
    const char *module;
    const char *name;
    Py_ssize_t size;
    bool has_table;
};

constexpr char AMBIT[] = "vorda.ambit";
constexpr char CHUNKERY[] = "vorda.allocator_protocol.chunkery";
constexpr char MOUNDKEEPER[] = "vorda.allocator_protocol.moundkeeper";
constexpr char SHAREGATE[] = "vorda.allocator_protocol.sharegate";
constexpr char GRANTLEDGER[] = "vorda.allocator_protocol.grantledger";
constexpr char SLOTWELL[] = "vorda.bytemap.slotwell";
constexpr char WORDCELLAR[] = "vorda.intern_string.wordcellar";

// Row i pairs with bound_types[i] and bound_tables[i]. Each size is the C object size this file is
// compiled against; builtins.type is the one row imported without a table.
constexpr TypeImport type_imports[] = {
    {AMBIT, "EnvConfigContext", sizeof(EnvConfigContextObject), true},
    {CHUNKERY, "MemoryBlock", sizeof(MemoryBlockObject), true},
    {MOUNDKEEPER, "HeapMemoryPage", sizeof(HeapMemoryPageObject), true},
    {MOUNDKEEPER, "HeapMemoryBlock", sizeof(HeapMemoryBlockObject), true},
    {MOUNDKEEPER, "HeapAllocator", sizeof(HeapAllocatorObject), true},
    {GRANTLEDGER, "AllocatorConfigContext", sizeof(AllocatorConfigContextObject), true},
    {GRANTLEDGER, "AllocatorProtocol", sizeof(AllocatorProtocolObject), true},
    {"builtins", "type", sizeof(PyHeapTypeObject), false},
    {SLOTWELL, "_ByteMapBase", sizeof(slotwell::ByteMapBaseObject), true},
    {SLOTWELL, "ByteMapEx", sizeof(slotwell::ByteMapBaseObject), true},
    {SLOTWELL, "ByteMapExDouble", sizeof(slotwell::ByteMapBaseObject), true},
    {SLOTWELL, "ByteMap", sizeof(ByteMapObject), true},
    {SLOTWELL, "_BoundByteMapBase", sizeof(slotwell::BoundByteMapBaseObject), true},
    {SLOTWELL, "BoundByteMapEx", sizeof(slotwell::BoundByteMapBaseObject), true},
    {SLOTWELL, "BoundByteMapExDouble", sizeof(slotwell::BoundByteMapExDoubleObject), true},
    {SLOTWELL, "BoundByteMap", sizeof(slotwell::BoundByteMapObject), true},
    {SLOTWELL, "BoundByteSet", sizeof(slotwell::BoundByteSetObject), true},
    {SLOTWELL, "ByteMapPerformanceTestToolkit", sizeof(ByteMapPerformanceTestToolkitObject), true},
    {WORDCELLAR, "InternString", sizeof(InternStringObject), true},
    {WORDCELLAR, "InternStringPool", sizeof(InternStringPoolObject), true},
    {WORDCELLAR, "IstrTestToolkit", sizeof(IstrTestToolkitObject), true},
};

struct VariableImport {
    const char *module;
    const char *name;
    const char *signature;
};

// Each row's signature text is passed to pyrt.import_variable together with the address of
// bound_variables[i], where row i is stored.
constexpr VariableImport variable_imports[] = {
    {MOUNDKEEPER, "C_ALLOCATOR", "heap_allocator *"},
    {MOUNDKEEPER, "ALLOCATOR", HEAP_ALLOCATOR_OBJECT_SIGNATURE},
    {SHAREGATE, "SHAREGATE", "shm_allocator_ctx *"},
    {GRANTLEDGER, "AP_DEFAULT_ALLOCATOR", SCHEMATIC_SIGNATURE},
    {GRANTLEDGER, "AP_HEAP_ALLOCATOR", SCHEMATIC_SIGNATURE},
    {GRANTLEDGER, "AP_SHM_ALLOCATOR", SCHEMATIC_SIGNATURE},
    {GRANTLEDGER, "AP_FREELIST", CONFIG_CONTEXT_SIGNATURE},
    {GRANTLEDGER, "AP_LOCKED", CONFIG_CONTEXT_SIGNATURE},
    {GRANTLEDGER, "AP_LOCKFREE", CONFIG_CONTEXT_SIGNATURE},
    {GRANTLEDGER, "AP_SHARED", CONFIG_CONTEXT_SIGNATURE},
    {SLOTWELL, "NO_DEFAULT", "PyObject *"},
    {WORDCELLAR, "C_INTRA_POOL", "istr_map *"},
    {WORDCELLAR, "C_POOL", "istr_map *"},
    {WORDCELLAR, "INTRA_POOL", INTERN_STRING_POOL_OBJECT_SIGNATURE},
    {WORDCELLAR, "POOL", INTERN_STRING_POOL_OBJECT_SIGNATURE},
};

// Held for the life of the process; a retried import binds them again.
PyTypeObject *bound_types[std::size(type_imports)];
// These are written in place by the pyrt import calls and are only kept, never read.
void *bound_tables[std::size(type_imports)];
void *bound_variables[std::size(variable_imports)];
PyObject *config = nullptr;  // _CONFIG

// Stops at the first row that fails to bind and returns -1 with that error set. Rows bound before
// it stay held until a retried import binds them again.
int bind_types() {
    for (size_t i = 0; i < std::size(type_imports); ++i) {
        const TypeImport &row = type_imports[i];
        PyTypeObject *type =
            row.has_table ? pyrt::import_type_with_table(row.module, row.name, row.size, &bound_tables[i])
                          : pyrt::import_type(row.module, row.name, row.size);
        if (!type) return -1;
        // Stores the new type and drops the one held from an earlier import attempt, if any, so a
        // retry does not keep two references.
        Py_XSETREF(bound_types[i], type);
    }
    return 0;
}

// Same shape as bind_types: the first failing row ends the loop with its error set.
int bind_variables() {
    for (size_t i = 0; i < std::size(variable_imports); ++i) {
        const VariableImport &row = variable_imports[i];
        if (pyrt::import_variable(row.module, row.name, &bound_variables[i], row.signature) < 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The mappings

PyObject *value_of(const Constant &c) {
    switch (c.kind) {
        case Kind::INT:
            return PyLong_FromLong(static_cast<long>(c.number));
        case Kind::SIZE:
            return PyLong_FromSize_t(static_cast<size_t>(c.number));
        case Kind::UINT64:
            return PyLong_FromUnsignedLongLong(c.number);
        case Kind::BOOL:
            return PyBool_FromLong(static_cast<long>(c.number));
        case Kind::STRING:
            return PyUnicode_DecodeUTF8(c.string, static_cast<Py_ssize_t>(std::strlen(c.string)), "strict");
    }
    // Reached only for a kind outside the five enumerators, since each enumerator returns above.
    PyErr_SetString(PyExc_SystemError, "unknown kind of constant");
    return nullptr;
}

// Builds the plain nested dict {group name: {constant name: value}}. On any failure the Ref
// holders release the partial dicts and NULL is returned with the error set.
PyObject *build_config() {
    Ref made(PyDict_New());
    if (!made) return nullptr;
    for (const Group &g : groups) {
        Ref values(PyDict_New());
        if (!values) return nullptr;
        for (size_t i = 0; i < g.count; ++i) {
            Ref value(value_of(g.constants[i]));
            if (!value || PyDict_SetItemString(values.get(), g.constants[i].name, value.get()) < 0)
                return nullptr;
        }
        if (PyDict_SetItemString(made.get(), g.name, values.get()) < 0) return nullptr;
    }
    // The only reference leaves the Ref here and goes to the caller, which stores it in config.
    return made.release();
}

// MappingProxyType over a new dict of group -> MappingProxyType(group's own dict in _CONFIG).
PyObject *build_dialpane(PyObject *proxy_type) {
    Ref outer(PyDict_New());
    if (!outer) return nullptr;
    PyObject *name, *values;
    Py_ssize_t pos = 0;
    // Reads the file-level config, so it must run after dialpane_body has stored _CONFIG. The
    // inner proxies wrap the very dicts held in _CONFIG, not copies; PyDict_Next lends name and
    // values without new references.
    while (PyDict_Next(config, &pos, &name, &values)) {
        Ref view(PyObject_CallOneArg(proxy_type, values));
        if (!view || PyDict_SetItem(outer.get(), name, view.get()) < 0) return nullptr;
    }
    // The outer dict is held only by the returned proxy once the Ref drops it, so DIALPANE offers
    // no way to change either level.
    return PyObject_CallOneArg(proxy_type, outer.get());
}

// Returns 0, or -1 with an exception set at every failing step, and publishes nothing until
// binding and building have succeeded.
int dialpane_body(PyObject *module) {
    // Binding comes first, so an import whose other modules fail to load or disagree fails before
    // any attribute is added.
    if (bind_types() < 0 || bind_variables() < 0) return -1;
    PyObject *made = build_config();
    if (!made) return -1;
    // A retried import builds a new dict and releases the one held from the earlier attempt.
    Py_XSETREF(config, made);

    Ref types(PyImport_ImportModule("types"));
    Ref proxy_type(types ? PyObject_GetAttrString(types.get(), "MappingProxyType") : nullptr);
    // MappingProxyType is published as a module attribute as well as being used to build DIALPANE.
    if (!proxy_type || PyModule_AddObjectRef(module, "MappingProxyType", proxy_type.get()) < 0) return -1;
    Ref dialpane(build_dialpane(proxy_type.get()));
    if (!dialpane || PyModule_AddObjectRef(module, "DIALPANE", dialpane.get()) < 0) return -1;
    // __test__ is published as an empty dict.
    Ref test(PyDict_New());
    return test ? PyModule_AddObjectRef(module, "__test__", test.get()) : -1;
}

}  // namespace

PYRT_MODULE(dialpane, "vorda.dialpane", nullptr, dialpane_body)
