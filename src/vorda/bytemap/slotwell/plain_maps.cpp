// _ByteMapBase and the routines every plain map class shares (see plain_maps.h).
//
//     class _ByteMapBase:
//         def __new__(cls, *args, **kwargs): ...     # unbound: header None, owns 0, seq_id 0
//         def _init_header(self, slot_capacity, init_capacity):   # native slot 0
//             if slot_capacity == init_capacity == 0: return
//             self.release(); self.owns_header = 1
//             self.header = slotwell_ex_new(init_capacity, slot_capacity, AP_DEFAULT_ALLOCATOR)
//             self.seq_id = slotwell_gen_seq_id(id(self))
//         def clear(self): self.c_clear()            # native slot 1
//         def c_rehash(self, new_capacity): ...      # native slot 2
//         size, occupied, capacity, salt, slot_capacity, len(self)    # 0 when unbound
#include "vorda/bytemap/slotwell/plain_maps.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

using pyrt::Ref;
namespace msg = slotwell::plain_messages;

namespace slotwell {

PyTypeObject ByteMapBaseType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

void init_header(ByteMapBaseObject *self, size_t slot_capacity, size_t init_capacity);
void c_clear(ByteMapBaseObject *self);
void c_rehash(ByteMapBaseObject *self, size_t new_capacity);

}  // namespace

ByteMapBaseTable byte_map_base_table = {
    ._init_header = init_header,
    .c_clear = c_clear,
    .c_rehash = c_rehash,
};

namespace {

void init_header(ByteMapBaseObject *self, size_t slot_capacity, size_t init_capacity) {
    if (slot_capacity == 0 && init_capacity == 0) return;
    if (refuse_release(self) < 0) return;
    // A second __init__ must not leak the map it replaces, nor leave views on a map nobody frees.
    release_map(self);
    self->owns_header = 1;
    errno = 0;
    self->header = vorda::slotwell_ex_new(init_capacity, slot_capacity, default_schematic());
    if (!self->header) {
        const int err = creation_errno(errno);
        Ref name(class_name(as_object(self)));
        if (name) PyErr_Format(PyExc_MemoryError, msg::ALLOCATION_FAILED, name.get());
        if (name) attach_errno_cause(err);
        return;
    }
    self->seq_id = vorda::slotwell_gen_seq_id(reinterpret_cast<uintptr_t>(self));
}

void c_clear(ByteMapBaseObject *self) {
    write_map(self->header, [](vorda::slotwell_ex_header *map) {
        vorda::slotwell_ex_clear(map);
        return vorda::BYTEMAP_OK;
    });
}

const status::Rule rehash_rules[] = {
    {vorda::BYTEMAP_ERR_NO_MEMORY, status::Form::NO_MEMORY, &PyExc_MemoryError, msg::OUT_OF_MEMORY},
    {status::ANY, status::Form::CALL_AND_CODE, &PyExc_RuntimeError, msg::FAILED_WITH_CODE},
};

void c_rehash(ByteMapBaseObject *self, size_t new_capacity) {
    const int rc = write_map(self->header, [&](vorda::slotwell_ex_header *map) {
        return vorda::slotwell_ex_rehash(map, new_capacity, self->seq_id);
    });
    if (rc != vorda::BYTEMAP_OK) status::raise(rehash_rules, rc, {.routine = "slotwell_ex_rehash"});
}

// ---------------------------------------------------------------------------------------------
// Python-level members

template <uint64_t vorda::slotwell_ex_header::*Field>
PyObject *get_field(PyObject *op, void *) {
    vorda::slotwell_ex_header *h;
    if (registry::header_of(as_map(op)->header, &h) < 0) return nullptr;
    return PyLong_FromUnsignedLongLong(h ? h->*Field : 0);
}

PyGetSetDef base_getset[] = {
    {"size", get_field<&vorda::slotwell_ex_header::size>, nullptr, nullptr, nullptr},
    {"occupied", get_field<&vorda::slotwell_ex_header::occupied>, nullptr, nullptr, nullptr},
    {"capacity", get_field<&vorda::slotwell_ex_header::capacity>, nullptr, nullptr, nullptr},
    {"salt", get_field<&vorda::slotwell_ex_header::salt>, nullptr, nullptr, nullptr},
    {"slot_capacity", get_field<&vorda::slotwell_ex_header::slot_capacity>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

PySequenceMethods base_as_sequence = {.sq_length = map_length};
PyMappingMethods base_as_mapping = {.mp_length = map_length};

// The exact class called directly: allocation on the argument vector, whose arguments are ignored.
PyObject *base_vectorcall(PyObject *type, PyObject *const *, size_t, PyObject *) {
    return alloc_map(reinterpret_cast<PyTypeObject *>(type), &byte_map_base_table);
}

const char *const no_params[] = {nullptr};

PyObject *base_clear(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (pyrt::bind_function_args(func, args, nargs, kwnames, nullptr) < 0) return nullptr;
    ByteMapBaseObject *self = as_map(args[0]);
    self->table->c_clear(self);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

const pyrt::FunctionSpec clear_spec = {.name = "clear",
                                       .qualname = "_ByteMapBase.clear",
                                       .doc = "_ByteMapBase.clear(self)",
                                       .impl = base_clear,
                                       .params = {"clear", no_params, 0, 0, nullptr},
                                       .is_method = true};

int ready_base(PyObject *module) {
    if (ready_map_class(module, {.type = &ByteMapBaseType,
                                 .name = "vorda.bytemap.slotwell._ByteMapBase",
                                 .basicsize = sizeof(ByteMapBaseObject),
                                 .dealloc = map_dealloc,
                                 .repr = map_repr,
                                 .as_sequence = &base_as_sequence,
                                 .as_mapping = &base_as_mapping,
                                 .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                                 .getset = base_getset,
                                 .new_ = map_new<&byte_map_base_table>,
                                 .vectorcall = base_vectorcall,
                                 .table = &byte_map_base_table}) < 0)
        return -1;
    // Calling the base makes an unbound object whatever the arguments.
    return pyrt::set_class_signature(&ByteMapBaseType, "*args, **kwargs");
}

int add_base_methods(PyObject *) { return pyrt::add_method(&ByteMapBaseType, &clear_spec); }

}  // namespace

ClassSteps byte_map_base_steps() { return {ready_base, add_base_methods}; }

// ---------------------------------------------------------------------------------------------
// Objects and their maps

PyObject *alloc_map(PyTypeObject *type, ByteMapBaseTable *table) {
    PyObject *op = type->tp_alloc(type, 0);
    if (op) as_map(op)->table = table;
    return op;
}

PyObject *wrap_header(PyTypeObject *type, ByteMapBaseTable *table, vorda::slotwell_ex_header *header,
                      int owner) {
    Ref op(alloc_map(type, table));
    if (!op) return nullptr;
    ByteMapBaseObject *m = as_map(op.get());
    m->owns_header = owner;
    m->seq_id = vorda::slotwell_gen_seq_id(reinterpret_cast<uintptr_t>(m));
    // The owner's release of the map turns the borrower unbound.
    if (header && !owner && registry::follow_borrowed(header, m) < 0) return PyErr_NoMemory();
    m->header = header;
    return op.release();
}

PyObject *copy_map(ByteMapBaseObject *self, PyTypeObject *type, ByteMapBaseTable *table,
                   const char *class_text) {
    vorda::slotwell_ex_header *map;
    if (registry::header_of(self->header, &map) < 0) return nullptr;
    errno = 0;
    vorda::slotwell_ex_header *clone = vorda::slotwell_ex_clone(map, default_schematic());
    if (!clone) {
        const int err = creation_errno(errno);
        PyErr_Format(PyExc_MemoryError, msg::CLONE_FAILED, class_text);
        attach_errno_cause(err);
        return nullptr;
    }
    PyObject *copy = wrap_header(type, table, clone, 1);
    if (!copy) vorda::slotwell_ex_free(clone);
    return copy;
}

int refuse_release(const ByteMapBaseObject *self) {
    return self->owns_header ? registry::refuse_walked(registry::address_of(self->header)) : 0;
}

void release_map(ByteMapBaseObject *self) {
    vorda::slotwell_ex_header *header = registry::address_of(self->header);
    self->header = nullptr;
    if (!header) return;
    if (self->owns_header) {
        registry::release_map(header);
    } else {
        registry::unfollow_borrowed(header, self);
    }
}

void map_dealloc(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    if (type->tp_finalize && type->tp_dealloc == map_dealloc) {
        if (PyObject_CallFinalizerFromDealloc(op) < 0) return;  // resurrected
    }
    PyObject_GC_UnTrack(op);
    PyObject *pending = PyErr_GetRaisedException();
    // The views' callbacks run Python code while the map goes; they must not see a dead object.
    Py_SET_REFCNT(op, Py_REFCNT(op) + 1);
    release_map(as_map(op));
    Py_SET_REFCNT(op, Py_REFCNT(op) - 1);
    PyErr_SetRaisedException(pending);
    type->tp_free(op);
}

PyObject *class_name(PyObject *self) {
    Ref cls(PyObject_GetAttrString(self, "__class__"));
    Ref name(cls ? PyObject_GetAttrString(cls.get(), "__name__") : nullptr);
    if (!name) return nullptr;
    Ref spec(PyUnicode_FromStringAndSize(nullptr, 0));
    return spec ? PyObject_Format(name.get(), spec.get()) : nullptr;
}

namespace {

// An owner's map holds references to the objects kept for it (registry.h): the collector reaches
// them through the owner, and clearing the owner lets go of them.
int map_traverse(PyObject *op, visitproc visit, void *arg) {
    const ByteMapBaseObject *m = as_map(op);
    return m->owns_header ? registry::visit_objects(registry::address_of(m->header), visit, arg) : 0;
}

int map_clear(PyObject *op) {
    const ByteMapBaseObject *m = as_map(op);
    if (m->owns_header) registry::forget_objects(registry::address_of(m->header));
    return 0;
}

}  // namespace

int ready_map_class(PyObject *module, pyrt::ClassSpec spec) {
    spec.flags |= Py_TPFLAGS_HAVE_GC;
    spec.traverse = map_traverse;
    spec.clear = map_clear;
    spec.free = PyObject_GC_Del;
    return pyrt::ready_class(module, spec);
}

// ---------------------------------------------------------------------------------------------
// Keys, lookups and status codes

int check_key(PyObject *key) { return pyrt::check_exact_type(key, &PyUnicode_Type, "key", true); }

int lookup(ByteMapBaseObject *self, PyObject *key, const vorda::slotwell_ex_entry **entry) {
    Py_ssize_t len = 0;
    // An exact compact ASCII str is its own UTF-8: read in place, without the call.
    const char *bytes =
        PyUnicode_CheckExact(key) && PyUnicode_IS_COMPACT_ASCII(key)
            ? (len = PyUnicode_GET_LENGTH(key), static_cast<const char *>(PyUnicode_DATA(key)))
            : PyUnicode_AsUTF8AndSize(key, &len);
    if (!bytes) return -1;
    vorda::slotwell_ex_header *h;
    if (registry::header_of(self->header, &h) < 0) return -1;
    if (!h || !h->table) {
        PyErr_SetString(PyExc_ValueError, msg::UNINITIALIZED);
        return -1;
    }
    if (len == 0) {
        PyErr_Format(PyExc_TypeError, msg::INVALID_KEY, key);
        return -1;
    }
    *entry = vorda::slotwell_ex_find(h, bytes, static_cast<uint64_t>(len));
    return *entry ? 1 : 0;
}

namespace {
const status::Rule write_rules[] = {
    {vorda::BYTEMAP_ERR_INVALID_ARGS, status::Form::TEXT, &PyExc_ValueError, msg::UNINITIALIZED},
    {vorda::BYTEMAP_ERR_INVALID_KEY, status::Form::WITH_KEY, &PyExc_TypeError, msg::INVALID_KEY},
    {vorda::BYTEMAP_ERR_VALUE_TOO_LARGE, status::Form::SLOT_CAPACITY, &PyExc_ValueError,
     msg::VALUE_TOO_LARGE},
    {vorda::BYTEMAP_ERR_NOT_FOUND, status::Form::KEY_ERROR, &PyExc_KeyError, nullptr},
    {vorda::BYTEMAP_ERR_FULL, status::Form::TEXT, &PyExc_MemoryError, msg::MAPPING_FULL},
    {vorda::BYTEMAP_ERR_NO_MEMORY, status::Form::NO_MEMORY, &PyExc_MemoryError, msg::OUT_OF_MEMORY},
    {status::ANY, status::Form::CALL_AND_CODE, &PyExc_RuntimeError, msg::FAILED_WITH_CODE},
};
}  // namespace

void raise_write_status(int rc, const char *routine, const ByteMapBaseObject *self, PyObject *key) {
    vorda::slotwell_ex_header *map;
    if (registry::header_of(self->header, &map) < 0) return;
    status::raise(write_rules, rc, {.key = key, .map = map, .routine = routine});
}

// ---------------------------------------------------------------------------------------------
// Shared slots

PyObject *sequence_item(PyObject *self, Py_ssize_t i) {
    Ref index(PyLong_FromSsize_t(i));
    return index ? Py_TYPE(self)->tp_as_mapping->mp_subscript(self, index.get()) : nullptr;
}

int sequence_ass_item(PyObject *self, Py_ssize_t i, PyObject *value) {
    Ref index(PyLong_FromSsize_t(i));
    return index ? Py_TYPE(self)->tp_as_mapping->mp_ass_subscript(self, index.get(), value) : -1;
}

int refuse_deletion(PyObject *self) {
    PyErr_Format(PyExc_NotImplementedError, pyrt::text::SUBSCRIPT_NOT_SUPPORTED, "deletion",
                 Py_TYPE(self)->tp_name);
    return -1;
}

Py_ssize_t map_length(PyObject *self) {
    vorda::slotwell_ex_header *h;
    if (registry::header_of(as_map(self)->header, &h) < 0) return -1;
    return h ? static_cast<Py_ssize_t>(h->size) : 0;
}

PyObject *map_repr(PyObject *self) {
    Ref name(class_name(self));
    if (!name) return nullptr;
    vorda::slotwell_ex_header *h;
    if (registry::header_of(as_map(self)->header, &h) < 0) return nullptr;
    if (!h) return PyUnicode_FromFormat(msg::REPR_UNBOUND, name.get());
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
    return PyUnicode_FromFormat(msg::REPR, name.get(), hex, static_cast<unsigned long long>(h->size),
                                static_cast<unsigned long long>(h->slot_capacity),
                                static_cast<unsigned long long>(h->occupied),
                                static_cast<unsigned long long>(h->capacity));
}

// ---------------------------------------------------------------------------------------------
// Generators and dict views of the insertion list

namespace {

// What a generator keeps between its steps. The map's own node tells it when the entry it holds
// can no longer be followed: a rebuilt table (REHASH), a freed map or a pop of that very entry
// (its links are zeroed, and the key set again later reuses the slot at the list's tail, so
// following it would pass over every key between). A clear leaves the table in place and ends
// the walk.
struct Cursor {
    vorda::slotwell_ex_header *header;     // the map walked; NULL before the first step
    const vorda::slotwell_ex_entry *last;  // the entry yielded last
    registry::Walk walk;
    bool started;
};

Cursor &cursor_of(pyrt::GeneratorObject *gen) { return pyrt::generator_state<Cursor>(gen); }

}  // namespace

PyObject *entry_generator_step(pyrt::GeneratorObject *gen) {
    Cursor &c = cursor_of(gen);
    vorda::slotwell_ex_header *now;
    if (registry::header_of(as_map(gen->source)->header, &now) < 0) return nullptr;
    const vorda::slotwell_ex_entry *e;
    if (!c.started) {
        c.started = true;
        if (!now || !now->table || !now->head) return nullptr;
        if (registry::walk_start(now, c.walk) < 0) return PyErr_NoMemory();
        c.header = now;
        e = now->head;
    } else {
        const registry::WalkNow state = registry::walk_check(c.walk, c.last);
        if (state == registry::WalkNow::STALE || now != c.header) {
            Ref name(class_name(gen->source));
            if (name) PyErr_Format(PyExc_RuntimeError, msg::CHANGED_DURING_ITERATION, name.get());
            return nullptr;
        }
        if (state == registry::WalkNow::CLEARED || !(e = c.last->next)) return nullptr;
    }
    PyObject *item = reinterpret_cast<const EntryGeneratorSpec *>(gen->spec)->yield(e);
    if (item) {
        registry::walk_move(c.walk, c.last, e);
        c.last = e;
    }
    return item;
}

void entry_generator_release(pyrt::GeneratorObject *gen) {
    Cursor &c = cursor_of(gen);
    registry::walk_stop(c.walk, c.last);
}

PyObject *new_entry_generator(PyObject *map, const EntryGeneratorSpec *spec) {
    return pyrt::new_generator(&spec->generator, map);
}

PyObject *yield_key_str(const vorda::slotwell_ex_entry *entry) {
    return PyUnicode_DecodeUTF8(entry->key, static_cast<Py_ssize_t>(entry->key_len), "strict");
}

PyObject *yield_key_bytes(const vorda::slotwell_ex_entry *entry) {
    return PyBytes_FromStringAndSize(entry->key, static_cast<Py_ssize_t>(entry->key_len));
}

PyObject *yield_value_bytes(const vorda::slotwell_ex_entry *entry) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(entry->value),
                                     static_cast<Py_ssize_t>(entry->value_len));
}

#ifndef Py_GIL_DISABLED
namespace {

// The result this thread made last, and the map object it was made for. Per thread, so no other
// thread ever sees it; per map object, so a result made for one map is never one of another's.
// The reference to it is its keeper's: a capsule in the thread state's dictionary, which the
// interpreter drops, holding the GIL, when the thread ends and when the interpreter ends.
struct LastResult {
    const ByteMapBaseObject *owner;
    PyObject *bytes;             // borrowed from the keeper
    PyObject *keeper;            // borrowed from the thread state's dictionary; NULL: none yet
    const PyThreadState *state;  // the keeper's: a thread has one per interpreter it runs in
};
constinit thread_local LastResult last_result __attribute__((tls_model("initial-exec"))) = {};

constexpr const char *KEEPER_NAME = "vorda.slotwell.last_result";

// The thread that drops a keeper need not be its thread's: the interpreter's end clears the states
// of daemon threads from the thread that ends it. So the note is reached through the keeper.
void drop_keeper(PyObject *keeper) {
    auto *note = static_cast<LastResult *>(PyCapsule_GetContext(keeper));
    if (note && note->keeper == keeper) *note = {};
    Py_DECREF(static_cast<PyObject *>(PyCapsule_GetPointer(keeper, KEEPER_NAME)));
}

// Makes r this thread's note: false (and no exception) where no keeper could be made for it.
bool keep_note(LastResult &last, PyObject *r) {
    PyThreadState *state = PyThreadState_Get();
    if (last.keeper && last.state == state) {
        PyObject *old = last.bytes;
        (void)PyCapsule_SetPointer(last.keeper, Py_NewRef(r));
        last.bytes = r;
        Py_DECREF(old);  // a bytes object: no code of the user runs
        return true;
    }
    // A keeper of another state (another interpreter's) keeps its result until that state ends.
    PyObject *dict = PyThreadState_GetDict();
    PyObject *keeper = dict ? PyCapsule_New(r, KEEPER_NAME, nullptr) : nullptr;
    if (keeper) {
        Py_INCREF(r);
        last = {.owner = nullptr, .bytes = r, .keeper = keeper, .state = state};
        (void)PyCapsule_SetContext(keeper, &last);
        (void)PyCapsule_SetDestructor(keeper, drop_keeper);
        const int stored = PyDict_SetItemString(dict, KEEPER_NAME, keeper);
        Py_DECREF(keeper);  // without the dictionary's reference, drop_keeper empties the note
        if (stored == 0) return true;
    }
    PyErr_Clear();
    return false;
}

}  // namespace
#endif

PyObject *lookup_result_bytes(const ByteMapBaseObject *self, const vorda::slotwell_ex_entry *entry) {
    const auto len = static_cast<Py_ssize_t>(entry->value_len);
    const auto *value = reinterpret_cast<const char *>(entry->value);
#ifdef Py_GIL_DISABLED
    (void)self;
    return PyBytes_FromStringAndSize(value, len);
#else
    LastResult &last = last_result;
    PyObject *r = last.bytes;
    // Exactly this thread's note holds it: the size is the one it was made with. Immortal objects
    // (the empty and one-byte bytes) never show a count of 1.
    if (r && last.owner == self && Py_REFCNT(r) == 1 && Py_SIZE(r) == len) [[likely]] {
        std::memcpy(PyBytes_AS_STRING(r), value, static_cast<size_t>(len));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        reinterpret_cast<PyBytesObject *>(r)->ob_shash = -1;
#pragma GCC diagnostic pop
        return Py_NewRef(r);
    }
    r = PyBytes_FromStringAndSize(value, len);
    if (r && keep_note(last, r)) last.owner = self;
    return r;
#endif
}

PyObject *entries_to_dict(ByteMapBaseObject *self, EntryYield key, EntryYield value) {
    vorda::slotwell_ex_header *map;
    if (registry::header_of(self->header, &map) < 0) return nullptr;
    Ref dict(PyDict_New());
    if (!dict || !map) return dict.release();
    for (const vorda::slotwell_ex_entry *e = map->head; e; e = e->next) {
        Ref k(key(e));
        Ref v(k ? value(e) : nullptr);
        if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return dict.release();
}

// ---------------------------------------------------------------------------------------------
// Methods every plain map class defines alike

namespace {
PyObject *copy_name = nullptr;
}  // namespace

int intern_copy_name() { return copy_name || (copy_name = PyUnicode_InternFromString("__copy__")) ? 0 : -1; }

PyObject *deepcopy_method(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];  // memo, unused
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    return PyObject_CallMethodNoArgs(args[0], copy_name);
}

int add_methods(PyTypeObject *type, std::initializer_list<MethodDefault> defaulted,
                std::span<const pyrt::FunctionSpec> plain) {
    for (const MethodDefault &m : defaulted) {
        Ref defaults(PyTuple_Pack(1, m.value));
        if (!defaults || pyrt::add_method(type, m.spec, defaults.get()) < 0) return -1;
    }
    for (const pyrt::FunctionSpec &spec : plain) {
        if (pyrt::add_method(type, &spec) < 0) return -1;
    }
    return 0;
}

}  // namespace slotwell
