// ByteMapExDouble: str keys to floats, each stored as its 8 bytes in a map of slot capacity 8.
//
//     class ByteMapExDouble(_ByteMapBase):
//         def __init__(self, init_capacity=64): self._init_header(8, init_capacity)
//         def get(self, key: str, default: float = NAN) -> float: ...  # default converted first
//         def set(self, key: str, value: float): self.c_set_double(key, float(value))
//         def setdefault(self, key: str, default=NO_DEFAULT) -> float:
//             if default is NO_DEFAULT: return self.c_get_double(key)
//             return self.c_set_default_double(key, float(default))
//         def pop(self, key: str, default=NO_DEFAULT) -> float:
//             # the default is converted only when the key is absent
//         def contains(self, key: str) -> bool: ...
//         keys(), values(), items(), __iter__() = keys(): generators in insertion order
//         def fork(self): ...          # a borrowing ByteMapExDouble that follows the owner
//         def __copy__(self): ...      # an owning ByteMapExDouble on a clone
//         def __deepcopy__(self, memo): return self.__copy__()
//         as_dict, m[k], m[k] = v, k in m, repr(m); del m[k] raises NotImplementedError
//
// A value is the double's 8 bytes bit for bit, so NaN payloads, infinities and the sign of zero
// survive. Every change passes self.seq_id as its origin, as ByteMapEx does.
#include "vorda/bytemap/slotwell/plain_maps.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace slotwell {

PyTypeObject ByteMapExDoubleType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

constexpr uint64_t DOUBLE_SIZE = sizeof(double);
static_assert(DOUBLE_SIZE == 8);

// The positive quiet NaN, the default of get().
constexpr double QUIET_NAN = std::bit_cast<double>(uint64_t{0x7FF8000000000000});

constexpr char CLASS_TEXT[] = "ByteMapExDouble";

ByteMapExDoubleTable table = {};
ByteMapBaseTable *base_table() { return &table.base; }
ByteMapExDoubleTable *table_of(PyObject *self) {
    return reinterpret_cast<ByteMapExDoubleTable *>(as_map(self)->table);
}

PyObject *nan_default = nullptr;

// A value of another length (a map written by another class) is read only as far as it goes,
// zero-filled: a read never leaves the stored value.
double double_from(const uint8_t *value, uint64_t value_len) {
    uint64_t bits = 0;
    std::memcpy(&bits, value, std::min(value_len, DOUBLE_SIZE));
    return std::bit_cast<double>(bits);
}

double double_of(const vorda::slotwell_ex_entry *e) { return double_from(e->value, e->value_len); }

// The float conversion of value and the defaults: exact floats directly, anything else through
// __float__ (or __index__). -1 with the conversion's exception.
int to_double(PyObject *o, double *out) {
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return 0;
    }
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return -1;
    *out = d;
    return 0;
}

// The key's UTF-8 bytes (the str's cached form); false with the conversion's exception.
struct Key {
    const char *data = nullptr;
    Py_ssize_t size = 0;
    bool convert(PyObject *key) { return (data = PyUnicode_AsUTF8AndSize(key, &size)) != nullptr; }
};

// The str-keyed families' status mapping, except that a too large value (impossible for the
// 8-byte values of this class's own maps) is no case of its own but an unexpected code.
void raise_status(int status, const char *routine, const ByteMapBaseObject *self, PyObject *key) {
    if (status == vorda::BYTEMAP_ERR_VALUE_TOO_LARGE) {
        PyErr_Format(PyExc_RuntimeError, plain_messages::FAILED_WITH_CODE, routine, status);
        return;
    }
    raise_write_status(status, routine, self, key);
}

// ---------------------------------------------------------------------------------------------
// Native methods

double c_get_double(ByteMapBaseObject *self, PyObject *key) {
    const vorda::slotwell_ex_entry *e = nullptr;
    const int found = lookup(self, key, &e);
    if (found > 0) return double_of(e);
    if (found == 0) raise_key_error(key);
    return 0.0;
}

void c_set_double(ByteMapBaseObject *self, PyObject *key_obj, double value) {
    Key key;
    if (!key.convert(key_obj)) return;
    const int status = write_map(self->header, [&](vorda::slotwell_ex_header *map) {
        return vorda::slotwell_ex_set(map, key.data, static_cast<uint64_t>(key.size),
                                      reinterpret_cast<const uint8_t *>(&value), DOUBLE_SIZE, self->seq_id);
    });
    if (status) raise_status(status, "slotwell_ex_set", self, key_obj);
}

double c_set_default_double(ByteMapBaseObject *self, PyObject *key_obj, double value) {
    Key key;
    if (!key.convert(key_obj)) return 0.0;
    double result = 0.0;
    const int status = write_map(self->header, [&](vorda::slotwell_ex_header *map) {
        const uint8_t *stored = nullptr;
        uint64_t stored_len = 0;
        const int rc = vorda::slotwell_ex_set_default(map, key.data, static_cast<uint64_t>(key.size),
                                                      reinterpret_cast<const uint8_t *>(&value), DOUBLE_SIZE,
                                                      self->seq_id, &stored, &stored_len);
        if (rc == vorda::BYTEMAP_OK) result = double_from(stored, stored_len);
        return rc;
    });
    if (status) raise_status(status, "slotwell_ex_set_default_double", self, key_obj);
    return result;
}

// The core's pop into an 8-byte local. A map whose slots hold more (made through the native
// _init_header with another slot capacity) would overrun it: its value is read in place first.
int pop_in_place(ByteMapBaseObject *self, vorda::slotwell_ex_header *map, const Key &key, double *out) {
    const uint64_t len = static_cast<uint64_t>(key.size);
    if (map && map->slot_capacity > DOUBLE_SIZE) {
        const uint8_t *value = nullptr;
        uint64_t value_len = 0;
        const int status = vorda::slotwell_ex_get_ptr(map, key.data, len, &value, &value_len);
        if (status) return status;
        *out = double_from(value, value_len);
        return vorda::slotwell_ex_pop(map, key.data, len, self->seq_id, nullptr, nullptr);
    }
    uint8_t buffer[DOUBLE_SIZE] = {};
    uint64_t popped_len = 0;
    const int status = vorda::slotwell_ex_pop(map, key.data, len, self->seq_id, buffer, &popped_len);
    if (status == vorda::BYTEMAP_OK) *out = double_from(buffer, popped_len);
    return status;
}

int pop_status(ByteMapBaseObject *self, const Key &key, double *out) {
    return write_map(self->header,
                     [&](vorda::slotwell_ex_header *map) { return pop_in_place(self, map, key, out); });
}

double c_pop_double(ByteMapBaseObject *self, PyObject *key_obj) {
    Key key;
    double value = 0.0;
    if (!key.convert(key_obj)) return 0.0;
    const int status = pop_status(self, key, &value);
    if (status) {
        raise_status(status, "slotwell_ex_pop", self, key_obj);
        return 0.0;
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// Construction

const char *const init_names[] = {"init_capacity"};
constexpr pyrt::Params init_params = {"__init__", init_names, 1, 0, nullptr};

// values: init_capacity (nullptr: the native default).
int init_with(PyObject *self, PyObject *const *values, PyObject *) {
    size_t init_capacity = vorda::DEFAULT_BYTEMAP_CAPACITY;
    if (values[0] && size_from_int(values[0], &init_capacity, true) < 0) return -1;
    table_of(self)->base._init_header(as_map(self), DOUBLE_SIZE, init_capacity);
    return PyErr_Occurred() ? -1 : 0;
}

constexpr pyrt::InitSpec init = {init_params, nullptr, init_with};

// ---------------------------------------------------------------------------------------------
// Slots

PyObject *new_float_unless_error(double d) { return PyErr_Occurred() ? nullptr : PyFloat_FromDouble(d); }

PyObject *double_subscript(PyObject *self, PyObject *key) {
    if (check_key(key) < 0) return nullptr;
    return new_float_unless_error(table_of(self)->c_get_double(as_map(self), key));
}

// The value is converted before the key is looked at.
int set_converted(PyObject *self, PyObject *key, PyObject *value) {
    double d;
    if (to_double(value, &d) < 0 || check_key(key) < 0) return -1;
    table_of(self)->c_set_double(as_map(self), key, d);
    return PyErr_Occurred() ? -1 : 0;
}

int contains_checked(PyObject *self, PyObject *key_obj) {
    Key key;
    vorda::slotwell_ex_header *map;
    if (check_key(key_obj) < 0 || !key.convert(key_obj) ||
        registry::header_of(as_map(self)->header, &map) < 0)
        return -1;
    return vorda::slotwell_ex_contains(map, key.data, static_cast<uint64_t>(key.size)) == vorda::BYTEMAP_OK;
}

PyObject *yield_value_float(const vorda::slotwell_ex_entry *e) { return PyFloat_FromDouble(double_of(e)); }

constexpr EntryGeneratorSpec keys_walk = entry_generator("keys", "ByteMapExDouble.keys", yield_key_str);
constexpr EntryGeneratorSpec iter_walk =
    entry_generator("__iter__", "ByteMapExDouble.__iter__", yield_key_str);
constexpr EntryGeneratorSpec values_walk =
    entry_generator("values", "ByteMapExDouble.values", yield_value_float);
constexpr EntryGeneratorSpec items_walk =
    entry_generator("items", "ByteMapExDouble.items", yield_str_item<yield_value_float>);

PyObject *double_iter(PyObject *self) { return new_entry_generator(self, &iter_walk); }

// ---------------------------------------------------------------------------------------------
// Python-level methods

PyObject *py_get(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    double fallback = QUIET_NAN;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 ||
        (v[1] && to_double(v[1], &fallback) < 0) || check_key(v[0]) < 0)
        return nullptr;
    const vorda::slotwell_ex_entry *e = nullptr;
    const int found = lookup(as_map(args[0]), v[0], &e);
    if (found < 0) return nullptr;
    return PyFloat_FromDouble(found ? double_of(e) : fallback);
}

PyObject *py_setdefault(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || check_key(v[0]) < 0) return nullptr;
    ByteMapBaseObject *self = as_map(args[0]);
    PyObject *fallback = v[1] ? v[1] : NO_DEFAULT;
    if (fallback == NO_DEFAULT) return new_float_unless_error(table_of(args[0])->c_get_double(self, v[0]));
    double d;
    if (to_double(fallback, &d) < 0) return nullptr;
    return new_float_unless_error(table_of(args[0])->c_set_default_double(self, v[0], d));
}

// The core directly, not slot 6: only an absent key looks at (and converts) the default.
PyObject *py_pop(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    Key key;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || check_key(v[0]) < 0 ||
        !key.convert(v[0]))
        return nullptr;
    ByteMapBaseObject *self = as_map(args[0]);
    PyObject *fallback = v[1] ? v[1] : NO_DEFAULT;
    double d = 0.0;
    const int status = pop_status(self, key, &d);
    if (status == vorda::BYTEMAP_ERR_NOT_FOUND && fallback != NO_DEFAULT) {
        if (to_double(fallback, &d) < 0) return nullptr;
    } else if (status) {
        raise_status(status, "slotwell_ex_pop", self, v[0]);
        return nullptr;
    }
    return PyFloat_FromDouble(d);
}

PyObject *from_header(vorda::slotwell_ex_header *header, int owner) {
    return wrap_header(&ByteMapExDoubleType, base_table(), header, owner);
}

namespace params = plain_params;

#define DOUBLE_METHOD(...) PLAIN_MAP_METHOD("ByteMapExDouble", __VA_ARGS__)

const pyrt::FunctionSpec get_spec = DOUBLE_METHOD("get", py_get, params::KEY_DEFAULT, 2, 1,
                                                  "ByteMapExDouble.get(self, str key, double default=NAN)");
const pyrt::FunctionSpec setdefault_spec =
    DOUBLE_METHOD("setdefault", py_setdefault, params::KEY_DEFAULT, 2, 1,
                  "ByteMapExDouble.setdefault(self, str key, default=NO_DEFAULT)");
const pyrt::FunctionSpec pop_spec = DOUBLE_METHOD("pop", py_pop, params::KEY_DEFAULT, 2, 1,
                                                  "ByteMapExDouble.pop(self, str key, default=NO_DEFAULT)");
const pyrt::FunctionSpec plain_specs[] = {
    DOUBLE_METHOD("set", set_method<set_converted>, params::KEY_VALUE, 2, 2,
                  "ByteMapExDouble.set(self, str key, double value)"),
    DOUBLE_METHOD("contains", contains_method<contains_checked>, params::KEY, 1, 1,
                  "ByteMapExDouble.contains(self, str key)"),
    DOUBLE_METHOD("keys", generator_method<&keys_walk>, params::NONE, 0, 0, "ByteMapExDouble.keys(self)"),
    DOUBLE_METHOD("values", generator_method<&values_walk>, params::NONE, 0, 0,
                  "ByteMapExDouble.values(self)"),
    DOUBLE_METHOD("items", generator_method<&items_walk>, params::NONE, 0, 0, "ByteMapExDouble.items(self)"),
    DOUBLE_METHOD("fork", fork_method<from_header>, params::NONE, 0, 0, "ByteMapExDouble.fork(self)"),
    DOUBLE_METHOD("__copy__", (copy_method<&ByteMapExDoubleType, &table, CLASS_TEXT>), params::NONE, 0, 0,
                  "ByteMapExDouble.__copy__(self)"),
    DOUBLE_METHOD("__deepcopy__", deepcopy_method, params::MEMO, 1, 1,
                  "ByteMapExDouble.__deepcopy__(self, memo)"),
};

#undef DOUBLE_METHOD

int ready_double(PyObject *module) {
    if (intern_copy_name() < 0) return -1;
    table = ByteMapExDoubleTable{
        .base = byte_map_base_table,
        .c_get_double = c_get_double,
        .c_set_double = c_set_double,
        .c_set_default_double = c_set_default_double,
        .c_pop_double = c_pop_double,
    };
    if (ready_map_class(
            module, str_keyed_class<double_subscript, set_converted, contains_checked, yield_value_float>({
                        .type = &ByteMapExDoubleType,
                        .name = "vorda.bytemap.slotwell.ByteMapExDouble",
                        .doc = "ByteMapExDouble(size_t init_capacity=DEFAULT_BYTEMAP_CAPACITY)",
                        .iter = double_iter,
                        .init = pyrt::init_slot<init>,
                        .new_ = map_new<&table>,
                        .vectorcall = pyrt::init_vectorcall<init, map_new<&table>>,
                        .table = &table,
                    })) < 0)
        return -1;
    return pyrt::set_class_signature(&ByteMapExDoubleType, "init_capacity=%zu",
                                     static_cast<size_t>(vorda::DEFAULT_BYTEMAP_CAPACITY));
}

int add_double_methods(PyObject *) {
    if (!nan_default && !(nan_default = PyFloat_FromDouble(QUIET_NAN))) return -1;
    return add_methods(&ByteMapExDoubleType,
                       {{&get_spec, nan_default}, {&setdefault_spec, NO_DEFAULT}, {&pop_spec, NO_DEFAULT}},
                       plain_specs);
}

}  // namespace

ClassSteps byte_map_ex_double_steps() { return {ready_double, add_double_methods}; }

}  // namespace slotwell
