// vorda.allocator_protocol.moundkeeper: C_ALLOCATOR, ALLOCATOR and the heap classes (see
// moundkeeper.h). The allocator lives as long as the process: other modules link pages into it
// and keep blocks from it until exit.
#include "vorda/allocator_protocol/moundkeeper/moundkeeper.h"

#include "vorda/companion.h"

namespace {

// The three type objects are zeroed apart from their header until ready_plain_type fills them in,
// which happens in moundkeeper_body before any instance exists.
PyTypeObject HeapMemoryPageType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject HeapMemoryBlockType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject HeapAllocatorType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// A page object with no page header reports size 0 rather than dereferencing null.
uint64_t page_size(HeapMemoryPageObject *self) { return self->page ? self->page->size : 0; }
// Likewise, a block with no header reports capacity 0.
uint64_t block_capacity(HeapMemoryBlockObject *self) { return self->block ? self->block->capacity : 0; }
vorda::heap_allocator *allocator_of(HeapAllocatorObject *self) { return self->allocator; }

// Each type's instances are given one of these shared tables, so native callers reach these
// getters through the object's table pointer.
HeapMemoryPageTable page_table = {.c_size = page_size};
HeapMemoryBlockTable block_table = {.c_capacity = block_capacity};
HeapAllocatorTable allocator_table = {.c_allocator = allocator_of};

// Both stay null until moundkeeper_body succeeds.
vorda::heap_allocator *C_ALLOCATOR = nullptr;
HeapAllocatorObject *ALLOCATOR = nullptr;

int moundkeeper_body(PyObject *module) {
    using vorda::companion::ready_plain_type;
    // Both variables are exported by address before they are assigned below.
    if (pyrt::export_variable(module, "C_ALLOCATOR", &C_ALLOCATOR, "heap_allocator *") < 0 ||
        pyrt::export_variable(module, "ALLOCATOR", &ALLOCATOR, HEAP_ALLOCATOR_OBJECT_SIGNATURE) < 0)
        return -1;
    if (ready_plain_type(module, &HeapMemoryPageType, "vorda.allocator_protocol.moundkeeper.HeapMemoryPage",
                         sizeof(HeapMemoryPageObject), "A page of the heap allocator.", &page_table) < 0 ||
        ready_plain_type(module, &HeapMemoryBlockType, "vorda.allocator_protocol.moundkeeper.HeapMemoryBlock",
                         sizeof(HeapMemoryBlockObject), "A block carved from a heap page.",
                         &block_table) < 0 ||
        ready_plain_type(module, &HeapAllocatorType, "vorda.allocator_protocol.moundkeeper.HeapAllocator",
                         sizeof(HeapAllocatorObject), "A heap page allocator.", &allocator_table) < 0)
        return -1;

    // If this fails, both exported variables stay null and the module fails to load with
    // MemoryError.
    C_ALLOCATOR = vorda::c_heap_allocator_new();
    if (!C_ALLOCATOR) {
        PyErr_NoMemory();
        return -1;
    }
    // The wrapper gets allocator_table and shares C_ALLOCATOR instead of creating its own
    // allocator.
    ALLOCATOR = vorda::companion::new_plain<HeapAllocatorObject>(&HeapAllocatorType, &allocator_table);
    if (!ALLOCATOR) return -1;
    ALLOCATOR->allocator = C_ALLOCATOR;
    ALLOCATOR->owner = 0;  // the process-wide allocator is never freed
    return 0;
}

}  // namespace

// moundkeeper_body runs as this module's initialisation body; a -1 from it fails the import.
PYRT_MODULE(moundkeeper, "vorda.allocator_protocol.moundkeeper", nullptr, moundkeeper_body)
