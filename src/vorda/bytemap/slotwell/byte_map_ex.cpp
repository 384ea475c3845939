// ByteMapEx: str keys to bytes values of at most slot_capacity bytes, stored in the slots.
//
//     class ByteMapEx(_ByteMapBase):
//         def __init__(self, slot_capacity, init_capacity=64):
//             self._init_header(slot_capacity, init_capacity)
//         def get(self, key: str, default: bytes = None): ...     # inline probe, no copy buffer
//         def set(self, key: str, value: bytes): self.c_set(key, value)
//         def setdefault(self, key: str, default=NO_DEFAULT):
//             return self.c_get(key) if default is NO_DEFAULT else self.c_set_default(key, default)
//         def pop(self, key: str, default: bytes = NO_DEFAULT_BYTES):
//             try: return self.c_pop(key)
//             except KeyError:
//                 if default is NO_DEFAULT_BYTES: raise
//                 return default
//         def contains(self, key: str): return self.c_contains(key)
//         keys(), values(), items(), __iter__() = keys(): generators in insertion order
//         def fork(self): return ByteMapEx.c_from_header(self.header, 0)   # borrows, follows
//         def __copy__(self): return ByteMapEx.c_from_header(clone(self.header), 1)
//         def __deepcopy__(self, memo): return self.__copy__()
//         as_dict, m[k], m[k] = v, k in m, repr(m); del m[k] raises NotImplementedError
//
// Every change passes self.seq_id as its origin, so bound views of the map apply the changes made
// here and ignore their own.
#include "vorda/bytemap/slotwell/plain_maps.h"

namespace msg = slotwell::plain_messages;

namespace slotwell {

PyTypeObject ByteMapExType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

PyObject *c_from_header(vorda::slotwell_ex_header *header, int owner);
const char *c_key_to_string(PyObject *key, Py_ssize_t *length);
const char *c_value_to_string(PyObject *value, Py_ssize_t *length);
PyObject *c_get(ByteMapBaseObject *self, PyObject *key);
void c_set(ByteMapBaseObject *self, PyObject *key, PyObject *value);
PyObject *c_set_default(ByteMapBaseObject *self, PyObject *key, PyObject *value);
PyObject *c_pop(ByteMapBaseObject *self, PyObject *key);
int c_contains(ByteMapBaseObject *self, PyObject *key);

}  // namespace

// Filled from the base's table when the class is readied, so that the copied slots are the base's
// as readied.
ByteMapExTable byte_map_ex_table = {
    .base = {},
    .c_from_header = c_from_header,
    .c_key_to_string = c_key_to_string,
    .c_value_to_string = c_value_to_string,
    .c_get = c_get,
    .c_set = c_set,
    .c_set_default = c_set_default,
    .c_pop = c_pop,
    .c_contains = c_contains,
};

namespace {

ByteMapExTable *table_of(PyObject *self) { return reinterpret_cast<ByteMapExTable *>(as_map(self)->table); }

constexpr char CLASS_TEXT[] = "ByteMapEx";

// ---------------------------------------------------------------------------------------------
// Native methods

PyObject *c_from_header(vorda::slotwell_ex_header *header, int owner) {
    return wrap_header(&ByteMapExType, &byte_map_ex_table.base, header, owner);
}

const char *c_key_to_string(PyObject *key, Py_ssize_t *length) {
    Py_ssize_t n = 0;
    const char *bytes = PyUnicode_AsUTF8AndSize(key, &n);
    if (bytes && length) *length = n;
    return bytes;
}

const char *c_value_to_string(PyObject *value, Py_ssize_t *length) {
    char *bytes = nullptr;
    Py_ssize_t n = 0;
    // Also refuses what is no bytes at all ("expected bytes, <type> found"), None included.
    if (PyBytes_AsStringAndSize(value, &bytes, &n) < 0) return nullptr;
    if (length) *length = n;
    return bytes;
}

PyObject *c_get(ByteMapBaseObject *self, PyObject *key) {
    const vorda::slotwell_ex_entry *e = nullptr;
    int found = lookup(self, key, &e);
    if (found < 0) return nullptr;
    if (!found) {
        raise_key_error(key);
        return nullptr;
    }
    return lookup_result_bytes(self, e);
}

// The key and the value of a write, converted; false with an exception.
struct Write {
    const char *key = nullptr, *value = nullptr;
    Py_ssize_t key_len = 0, value_len = 0;
    bool convert(PyObject *key_obj, PyObject *value_obj) {
        return (key = c_key_to_string(key_obj, &key_len)) &&
               (!value_obj || (value = c_value_to_string(value_obj, &value_len)));
    }
};

// The store of converted key and value bytes; 0, or -1 with the status raised.
int store(ByteMapBaseObject *self, PyObject *key, const Write &w) {
    const int status = write_map(self->header, [&](vorda::slotwell_ex_header *map) {
        return vorda::slotwell_ex_set(map, w.key, static_cast<uint64_t>(w.key_len),
                                      reinterpret_cast<const uint8_t *>(w.value),
                                      static_cast<uint64_t>(w.value_len), self->seq_id);
    });
    if (!status) [[likely]]
        return 0;
    raise_write_status(status, "slotwell_ex_set", self, key);
    return -1;
}

void c_set(ByteMapBaseObject *self, PyObject *key, PyObject *value) {
    Write w;
    if (w.convert(key, value)) store(self, key, w);
}

PyObject *c_set_default(ByteMapBaseObject *self, PyObject *key, PyObject *value) {
    Write w;
    if (!w.convert(key, value)) return nullptr;
    PyObject *result = nullptr;
    const int status = write_map(self->header, [&](vorda::slotwell_ex_header *map) {
        const uint8_t *stored = nullptr;
        uint64_t stored_len = 0;
        const int rc = vorda::slotwell_ex_set_default(
            map, w.key, static_cast<uint64_t>(w.key_len), reinterpret_cast<const uint8_t *>(w.value),
            static_cast<uint64_t>(w.value_len), self->seq_id, &stored, &stored_len);
        if (rc == vorda::BYTEMAP_OK)
            result = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(stored),
                                               static_cast<Py_ssize_t>(stored_len));
        return rc;
    });
    if (status) raise_write_status(status, "slotwell_ex_set_default", self, key);
    return result;
}

PyObject *c_pop(ByteMapBaseObject *self, PyObject *key) {
    Write w;
    vorda::slotwell_ex_header *map;
    if (!w.convert(key, nullptr) || registry::header_of(self->header, &map) < 0) return nullptr;
    if (!map) {
        PyErr_SetString(PyExc_ValueError, msg::UNINITIALIZED);
        return nullptr;
    }
    // One byte at least: PyMem_Malloc(0) may answer NULL, which is no allocation failure.
    const uint64_t capacity = map->slot_capacity;
    uint8_t *buffer =
        capacity < PY_SSIZE_T_MAX ? static_cast<uint8_t *>(PyMem_Malloc(capacity ? capacity : 1)) : nullptr;
    if (!buffer) {
        PyErr_SetString(PyExc_MemoryError, msg::POP_BUFFER);
        return nullptr;
    }
    uint64_t popped_len = 0;
    const int status = write_map(self->header, [&](vorda::slotwell_ex_header *map) {
        return vorda::slotwell_ex_pop(map, w.key, static_cast<uint64_t>(w.key_len), self->seq_id, buffer,
                                      &popped_len);
    });
    PyObject *result = nullptr;
    if (status) {
        raise_write_status(status, "slotwell_ex_pop", self, key);
    } else {
        result = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(buffer),
                                           static_cast<Py_ssize_t>(popped_len));
    }
    PyMem_Free(buffer);
    return result;
}

int c_contains(ByteMapBaseObject *self, PyObject *key) {
    Py_ssize_t len = 0;
    const char *bytes = c_key_to_string(key, &len);
    vorda::slotwell_ex_header *map;
    return bytes && registry::header_of(self->header, &map) == 0 &&
           vorda::slotwell_ex_contains(map, bytes, static_cast<uint64_t>(len)) == vorda::BYTEMAP_OK;
}

// ---------------------------------------------------------------------------------------------
// Construction

const char *const init_names[] = {"slot_capacity", "init_capacity"};
constexpr pyrt::Params init_params = {"__init__", init_names, 2, 1, nullptr};

// values: slot_capacity, init_capacity (nullptr: the native default).
int init_with(PyObject *self, PyObject *const *values, PyObject *) {
    size_t slot_capacity = 0, init_capacity = vorda::DEFAULT_BYTEMAP_CAPACITY;
    if (size_from_int(values[0], &slot_capacity, true) < 0 ||
        (values[1] && size_from_int(values[1], &init_capacity, true) < 0))
        return -1;
    table_of(self)->base._init_header(as_map(self), slot_capacity, init_capacity);
    return PyErr_Occurred() ? -1 : 0;
}

constexpr pyrt::InitSpec init = {init_params, nullptr, init_with};

// ---------------------------------------------------------------------------------------------
// Slots

int check_bytes(PyObject *o, const char *param) {
    return pyrt::check_exact_type(o, &PyBytes_Type, param, true);
}

PyObject *ex_subscript(PyObject *self, PyObject *key) {
    ByteMapExTable *table = table_of(self);
    // An exact str needs no check, and the class's own lookup no call through the table.
    if (PyUnicode_CheckExact(key) && table->c_get == c_get) [[likely]]
        return c_get(as_map(self), key);
    if (check_key(key) < 0) return nullptr;
    return table->c_get(as_map(self), key);
}

int set_checked(PyObject *self, PyObject *key, PyObject *value) {
    ByteMapExTable *table = table_of(self);
    // The class's own store of an exact compact ASCII str (its own UTF-8) and exact bytes reads
    // both in place, without the checks' and conversions' calls.
    if (PyUnicode_CheckExact(key) && PyBytes_CheckExact(value) && table->c_set == c_set &&
        PyUnicode_IS_COMPACT_ASCII(key)) [[likely]] {
        Write w;
        w.key = static_cast<const char *>(PyUnicode_DATA(key));
        w.key_len = PyUnicode_GET_LENGTH(key);
        w.value = PyBytes_AS_STRING(value);
        w.value_len = PyBytes_GET_SIZE(value);
        return store(as_map(self), key, w);
    }
    if (check_key(key) < 0 || check_bytes(value, "value") < 0) return -1;
    table->c_set(as_map(self), key, value);
    return PyErr_Occurred() ? -1 : 0;
}

int contains_checked(PyObject *self, PyObject *key) {
    if (check_key(key) < 0) return -1;
    int present = table_of(self)->c_contains(as_map(self), key);
    return PyErr_Occurred() ? -1 : present;
}

constexpr EntryGeneratorSpec keys_spec = entry_generator("keys", "ByteMapEx.keys", yield_key_str);
constexpr EntryGeneratorSpec iter_spec = entry_generator("__iter__", "ByteMapEx.__iter__", yield_key_str);
constexpr EntryGeneratorSpec values_spec = entry_generator("values", "ByteMapEx.values", yield_value_bytes);
constexpr EntryGeneratorSpec items_spec =
    entry_generator("items", "ByteMapEx.items", yield_str_item<yield_value_bytes>);

PyObject *ex_iter(PyObject *self) { return new_entry_generator(self, &iter_spec); }

// ---------------------------------------------------------------------------------------------
// Python-level methods

PyObject *py_get(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    PyObject *key = v[0], *fallback = v[1] ? v[1] : Py_None;
    if (check_key(key) < 0 || check_bytes(fallback, "default") < 0) return nullptr;
    const vorda::slotwell_ex_entry *e = nullptr;
    int found = lookup(as_map(args[0]), key, &e);
    if (found < 0) return nullptr;
    return found ? lookup_result_bytes(as_map(args[0]), e) : Py_NewRef(fallback);
}

PyObject *py_setdefault(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    PyObject *self = args[0], *key = v[0], *fallback = v[1] ? v[1] : NO_DEFAULT;
    if (check_key(key) < 0) return nullptr;
    if (fallback == NO_DEFAULT) return table_of(self)->c_get(as_map(self), key);
    if (pyrt::check_instance_type(fallback, &PyBytes_Type, "default", true) < 0) return nullptr;
    return table_of(self)->c_set_default(as_map(self), key, fallback);
}

PyObject *py_pop(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    PyObject *self = args[0], *key = v[0], *fallback = v[1] ? v[1] : NO_DEFAULT_BYTES;
    if (check_key(key) < 0 || check_bytes(fallback, "default") < 0) return nullptr;
    PyObject *popped = table_of(self)->c_pop(as_map(self), key);
    if (popped || fallback == NO_DEFAULT_BYTES || !PyErr_ExceptionMatches(PyExc_KeyError)) return popped;
    PyErr_Clear();
    return Py_NewRef(fallback);
}

// fork() makes its borrower through the table's c_from_header, as native callers do.
PyObject *from_header(vorda::slotwell_ex_header *header, int owner) {
    return byte_map_ex_table.c_from_header(header, owner);
}

namespace params = plain_params;

#define EX_METHOD(...) PLAIN_MAP_METHOD("ByteMapEx", __VA_ARGS__)

const pyrt::FunctionSpec get_spec =
    EX_METHOD("get", py_get, params::KEY_DEFAULT, 2, 1, "ByteMapEx.get(self, str key, bytes default=None)");
const pyrt::FunctionSpec setdefault_spec =
    EX_METHOD("setdefault", py_setdefault, params::KEY_DEFAULT, 2, 1,
              "ByteMapEx.setdefault(self, str key, default=NO_DEFAULT)");
const pyrt::FunctionSpec pop_spec = EX_METHOD("pop", py_pop, params::KEY_DEFAULT, 2, 1,
                                              "ByteMapEx.pop(self, str key, bytes default=NO_DEFAULT_BYTES)");
const pyrt::FunctionSpec plain_specs[] = {
    EX_METHOD("set", set_method<set_checked>, params::KEY_VALUE, 2, 2,
              "ByteMapEx.set(self, str key, bytes value)"),
    EX_METHOD("contains", contains_method<contains_checked>, params::KEY, 1, 1,
              "ByteMapEx.contains(self, str key)"),
    EX_METHOD("keys", generator_method<&keys_spec>, params::NONE, 0, 0, "ByteMapEx.keys(self)"),
    EX_METHOD("values", generator_method<&values_spec>, params::NONE, 0, 0, "ByteMapEx.values(self)"),
    EX_METHOD("items", generator_method<&items_spec>, params::NONE, 0, 0, "ByteMapEx.items(self)"),
    EX_METHOD("fork", fork_method<from_header>, params::NONE, 0, 0, "ByteMapEx.fork(self)"),
    EX_METHOD("__copy__", (copy_method<&ByteMapExType, &byte_map_ex_table, CLASS_TEXT>), params::NONE, 0, 0,
              "ByteMapEx.__copy__(self)"),
    EX_METHOD("__deepcopy__", deepcopy_method, params::MEMO, 1, 1, "ByteMapEx.__deepcopy__(self, memo)"),
};

#undef EX_METHOD

int ready_ex(PyObject *module) {
    if (intern_copy_name() < 0) return -1;
    byte_map_ex_table.base = byte_map_base_table;
    if (ready_map_class(
            module,
            str_keyed_class<ex_subscript, set_checked, contains_checked, yield_value_bytes>({
                .type = &ByteMapExType,
                .name = "vorda.bytemap.slotwell.ByteMapEx",
                .doc = "ByteMapEx(size_t slot_capacity, size_t init_capacity=DEFAULT_BYTEMAP_CAPACITY)",
                .iter = ex_iter,
                .init = pyrt::init_slot<init>,
                .new_ = map_new<&byte_map_ex_table>,
                .vectorcall = pyrt::init_vectorcall<init, map_new<&byte_map_ex_table>>,
                .table = &byte_map_ex_table,
            })) < 0)
        return -1;
    return pyrt::set_class_signature(&ByteMapExType, "slot_capacity, init_capacity=%zu",
                                     static_cast<size_t>(vorda::DEFAULT_BYTEMAP_CAPACITY));
}

int add_ex_methods(PyObject *) {
    return add_methods(&ByteMapExType,
                       {{&get_spec, Py_None}, {&setdefault_spec, NO_DEFAULT}, {&pop_spec, NO_DEFAULT_BYTES}},
                       plain_specs);
}

}  // namespace

ClassSteps byte_map_ex_steps() { return {ready_ex, add_ex_methods}; }

}  // namespace slotwell
