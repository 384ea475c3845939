// vorda.allocator_protocol.chunkery: the MemoryBlock class (see chunkery.h).
#include "vorda/allocator_protocol/chunkery/chunkery.h"

#include "vorda/companion.h"

namespace {

// Defines the MemoryBlock Python type and a function table whose only entry, c_size, returns a
// block's stored size; the module body readies the type with that table when the module
// initialises.
PyTypeObject MemoryBlockType = {PyVarObject_HEAD_INIT(nullptr, 0)};

size_t block_size(MemoryBlockObject *self) { return self->size; }
MemoryBlockTable block_table = {.c_size = block_size};

int chunkery_body(PyObject *module) {
    // The instance size passed is sizeof(MemoryBlockObject), so each object has room for its table
    // pointer, address and size.
    return vorda::companion::ready_plain_type(
        module, &MemoryBlockType, "vorda.allocator_protocol.chunkery.MemoryBlock", sizeof(MemoryBlockObject),
        "A block of native memory.", &block_table);
}

}  // namespace

PYRT_MODULE(chunkery, "vorda.allocator_protocol.chunkery", nullptr, chunkery_body)
