// AllocatorProtocol: a Python object holding one reference on one allocator-protocol block.
//
//     a = AllocatorProtocol(16)     # a block from the back end AP_DEFAULT_ALLOCATOR selects now
//     a.size, a.addr, a.with_lock   # the header's fields (addr: the header, not the payload)
//     a.buf                         # writable memoryview of the payload; keeps `a` alive
//     del a                         # drops the reference; the last one frees the block's tree
//
// Each instance increfs its block once and decrefs it once, in its deallocator, and every view
// of the payload keeps the instance alive: Python code holds no path to a released block.
#include "vorda/allocator_protocol/grantledger/internal.h"
#include "vorda/allocator_protocol/grantledger/messages.h"

#include <cstdio>

using pyrt::Ref;

namespace grantledger {

PyTypeObject AllocatorProtocolType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

AllocatorProtocolObject *as_protocol(PyObject *op) { return reinterpret_cast<AllocatorProtocolObject *>(op); }

PyObject *c_from_protocol(vorda::allocator_protocol *header);
AllocatorProtocolTable protocol_table = {.c_from_protocol = c_from_protocol};

// The header's back end follows the schematic's flags as they are now (a context may have changed
// them) and the companions' current variables, not the schematic's own back-end pointers.
vorda::allocator_protocol *allocate(uint64_t size) {
    const vorda::allocator_protocol *schematic = AP_DEFAULT_ALLOCATOR;
    if (!schematic) return nullptr;  // the class outlived an import that failed before the schematics
    const uint8_t with_lock = schematic->with_lock;
    if (schematic->with_shm)
        return vorda::c_ap_allocator_protocol_new(size, shared_context(), nullptr, with_lock);
    if (schematic->with_freelist)
        return vorda::c_ap_allocator_protocol_new(size, nullptr, *c_allocator, with_lock);
    return vorda::c_ap_allocator_protocol_new(size, nullptr, nullptr, 0);
}

const char *const new_names[] = {"size"};
const pyrt::Params new_params = {messages::PROTOCOL_CONSTRUCTOR, new_names, 1, 1, nullptr};

// Runs for subclasses too, whatever their own __init__ takes. A failed allocation is no error:
// the object exists uninitialised.
PyObject *protocol_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *size_arg;
    size_t size;
    if (pyrt::bind_tuple_args(new_params, args, kwds, nullptr, &size_arg) < 0 ||
        pyrt::to_size_t(size_arg, &size) < 0)
        return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    AllocatorProtocolObject *p = as_protocol(self);
    p->table = &protocol_table;
    p->header = size == 0 ? nullptr : allocate(size);
    if (p->header) vorda::c_ap_incref(vorda::c_ap_payload(p->header));
    return self;
}

void protocol_dealloc(PyObject *op) {
    PyObject *pending = PyErr_GetRaisedException();
    AllocatorProtocolObject *p = as_protocol(op);
    if (vorda::allocator_protocol *header = std::exchange(p->header, nullptr))
        vorda::c_ap_decref(vorda::c_ap_payload(header));
    PyErr_SetRaisedException(pending);
    Py_TYPE(op)->tp_free(op);
}

// The header, or NULL with the RuntimeError every property raises on an uninitialised object, or
// on a block in memory inherited through fork that could not be copied.
vorda::allocator_protocol *header_of(PyObject *op) {
    vorda::allocator_protocol *header = as_protocol(op)->header;
    if (!header) {
        PyErr_SetString(PyExc_RuntimeError, messages::NOT_INITIALIZED);
    } else if (vorda::c_shm_unreadable(header)) [[unlikely]] {
        PyErr_Format(PyExc_RuntimeError, messages::NOT_COPIED, vorda::c_shm_uncopied_reason(header));
        return nullptr;
    }
    return header;
}

template <uint8_t vorda::allocator_protocol::*Flag>
PyObject *get_flag(PyObject *op, void *) {
    vorda::allocator_protocol *h = header_of(op);
    return h ? PyBool_FromLong(h->*Flag) : nullptr;
}

PyObject *get_size(PyObject *op, void *) {
    vorda::allocator_protocol *h = header_of(op);
    return h ? PyLong_FromUnsignedLongLong(h->size) : nullptr;
}

PyObject *get_addr(PyObject *op, void *) {
    vorda::allocator_protocol *h = header_of(op);
    return h ? PyLong_FromVoidPtr(h) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The payload exporter behind `buf`: it holds the AllocatorProtocol, so the block stays
// allocated while any view made from it lives. It never frees the payload itself.

struct PayloadArrayObject {
    PyObject_HEAD
    PyObject *owner;  // the AllocatorProtocol, which has a header
};

PyTypeObject PayloadArrayType = {PyVarObject_HEAD_INIT(nullptr, 0)};

int payload_getbuffer(PyObject *op, Py_buffer *view, int flags) {
    vorda::allocator_protocol *header = header_of(reinterpret_cast<PayloadArrayObject *>(op)->owner);
    if (!header) return -1;
    if (PyBuffer_FillInfo(view, op, vorda::c_ap_payload(header), static_cast<Py_ssize_t>(header->size), 0,
                          flags) < 0)
        return -1;
    if (flags & PyBUF_FORMAT) view->format = const_cast<char *>("c");
    return 0;
}

PyBufferProcs payload_as_buffer = {.bf_getbuffer = payload_getbuffer, .bf_releasebuffer = nullptr};

int payload_traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<PayloadArrayObject *>(op)->owner);
    return 0;
}

int payload_clear(PyObject *op) {
    Py_CLEAR(reinterpret_cast<PayloadArrayObject *>(op)->owner);
    return 0;
}

void payload_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    payload_clear(op);
    PyObject_GC_Del(op);
}

PyObject *get_buf(PyObject *op, void *) {
    if (!header_of(op)) return nullptr;
    PayloadArrayObject *array = PyObject_GC_New(PayloadArrayObject, &PayloadArrayType);
    if (!array) return nullptr;
    array->owner = Py_NewRef(op);
    PyObject_GC_Track(array);
    Ref exporter(reinterpret_cast<PyObject *>(array));
    return PyMemoryView_FromObject(exporter.get());
}

PyGetSetDef protocol_getset[] = {
    {"with_lock", get_flag<&vorda::allocator_protocol::with_lock>, nullptr, nullptr, nullptr},
    {"with_shm", get_flag<&vorda::allocator_protocol::with_shm>, nullptr, nullptr, nullptr},
    {"with_freelist", get_flag<&vorda::allocator_protocol::with_freelist>, nullptr, nullptr, nullptr},
    {"size", get_size, nullptr, nullptr, nullptr},
    {"addr", get_addr, nullptr, nullptr, nullptr},
    {"buf", get_buf, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

PyObject *protocol_repr(PyObject *op) {
    Ref name(PyType_GetName(Py_TYPE(op)));
    if (!name) return nullptr;
    const vorda::allocator_protocol *h = as_protocol(op)->header;
    if (!h) return PyUnicode_FromFormat(messages::PROTOCOL_REPR_UNINITIALIZED, name.get());
    if (!header_of(op)) return nullptr;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
    return PyUnicode_FromFormat(messages::PROTOCOL_REPR, name.get(), hex, h->with_shm ? "True" : "False",
                                h->with_lock ? "True" : "False", static_cast<unsigned long long>(h->size));
}

// Slot 0: wraps an existing header; the new object takes its own reference.
PyObject *c_from_protocol(vorda::allocator_protocol *header) {
    PyObject *self =
        PyObject_Call(reinterpret_cast<PyObject *>(&AllocatorProtocolType), constants.zero_args, nullptr);
    if (!self) return nullptr;
    as_protocol(self)->header = header;
    if (header) vorda::c_ap_incref(vorda::c_ap_payload(header));
    return self;
}

}  // namespace

int ready_allocator_protocol(PyObject *module) {
    // Not a module attribute: reached only as the exporter of a `buf` view.
    if (pyrt::ready_class(
            nullptr, {.type = &PayloadArrayType,
                      .name = "vorda.allocator_protocol.grantledger._PayloadArray",
                      .basicsize = sizeof(PayloadArrayObject),
                      .dealloc = payload_dealloc,
                      .as_buffer = &payload_as_buffer,
                      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      .traverse = payload_traverse,
                      .clear = payload_clear}) < 0)
        return -1;
    if (pyrt::ready_class(module, {.type = &AllocatorProtocolType,
                                   .name = "vorda.allocator_protocol.grantledger.AllocatorProtocol",
                                   .basicsize = sizeof(AllocatorProtocolObject),
                                   .dealloc = protocol_dealloc,
                                   .repr = protocol_repr,
                                   .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                                   .getset = protocol_getset,
                                   .new_ = protocol_new,
                                   .table = &protocol_table}) < 0)
        return -1;
    return pyrt::set_class_signature(&AllocatorProtocolType, "size");
}

}  // namespace grantledger
