// vorda.intern_string.wordcellar: the pool classes and the four pool variables (see wordcellar.h).
#include "vorda/intern_string/wordcellar/wordcellar.h"

#include "vorda/companion.h"

namespace {

PyTypeObject InternStringType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject InternStringPoolType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject IstrTestToolkitType = {PyVarObject_HEAD_INIT(nullptr, 0)};

uint64_t string_hash(InternStringObject *self) { return self->hash; }
istr_map *pool_map(InternStringPoolObject *self) { return self->map; }
// Any index outside 0 to 14, the bounds of counters, reads as 0 rather than touching memory past
// the array.
uint64_t toolkit_counter(IstrTestToolkitObject *self, int index) {
    return index >= 0 && index < 15 ? self->counters[index] : 0;
}

InternStringTable string_table = {.c_hash = string_hash};
InternStringPoolTable pool_table = {.c_map = pool_map};
IstrTestToolkitTable toolkit_table = {.c_counter = toolkit_counter};

// Both maps start zeroed, count and salt 0; C_INTRA_POOL and C_POOL point at them for the whole
// run.
istr_map intra_map{};
istr_map shared_map{};
istr_map *C_INTRA_POOL = &intra_map;
istr_map *C_POOL = &shared_map;
// Null until wordcellar_body fills them, after their addresses are already exported.
InternStringPoolObject *INTRA_POOL = nullptr;
InternStringPoolObject *POOL = nullptr;

// The pool's map is set only when new_plain returned an object; on failure the null passes
// straight back.
InternStringPoolObject *new_pool(istr_map *map) {
    auto *pool = vorda::companion::new_plain<InternStringPoolObject>(&InternStringPoolType, &pool_table);
    if (pool) pool->map = map;
    return pool;
}

int wordcellar_body(PyObject *module) {
    using vorda::companion::ready_plain_type;
    // Each variable is exported by its address, not its value, so INTRA_POOL and POOL can be
    // exported while still null and read later once set.
    if (pyrt::export_variable(module, "C_INTRA_POOL", &C_INTRA_POOL, "istr_map *") < 0 ||
        pyrt::export_variable(module, "C_POOL", &C_POOL, "istr_map *") < 0 ||
        pyrt::export_variable(module, "INTRA_POOL", &INTRA_POOL, INTERN_STRING_POOL_OBJECT_SIGNATURE) < 0 ||
        pyrt::export_variable(module, "POOL", &POOL, INTERN_STRING_POOL_OBJECT_SIGNATURE) < 0)
        return -1;
    // The types must be ready before new_pool below, which builds its objects from
    // InternStringPoolType.
    if (ready_plain_type(module, &InternStringType, "vorda.intern_string.wordcellar.InternString",
                         sizeof(InternStringObject), "An interned string.", &string_table) < 0 ||
        ready_plain_type(module, &InternStringPoolType, "vorda.intern_string.wordcellar.InternStringPool",
                         sizeof(InternStringPoolObject), "A pool of interned strings.", &pool_table) < 0 ||
        ready_plain_type(module, &IstrTestToolkitType, "vorda.intern_string.wordcellar.IstrTestToolkit",
                         sizeof(IstrTestToolkitObject), "Test counters of the string pools.",
                         &toolkit_table) < 0)
        return -1;
    INTRA_POOL = new_pool(C_INTRA_POOL);
    POOL = new_pool(C_POOL);
    // Fails when either pool could not be made.
    return INTRA_POOL && POOL ? 0 : -1;
}

}  // namespace

PYRT_MODULE(wordcellar, "vorda.intern_string.wordcellar", nullptr, wordcellar_body)
