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

using pyrt::Ref;

namespace slotwell {

PyTypeObject ByteMapExDoubleType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// Slots 3 to 6 return 0.0 with an exception on failure: callers test the error indicator.
struct ByteMapExDoubleTable {
    ByteMapBaseTable base;
    double (*c_get_double)(ByteMapBaseObject *self, PyObject *key);
    void (*c_set_double)(ByteMapBaseObject *self, PyObject *key, double value);
    double (*c_set_default_double)(ByteMapBaseObject *self, PyObject *key, double value);
    double (*c_pop_double)(ByteMapBaseObject *self, PyObject *key);
};

constexpr uint64_t DOUBLE_SIZE = sizeof(double);
static_assert(DOUBLE_SIZE == 8);

// The positive quiet NaN, the default of get().
constexpr double QUIET_NAN = std::bit_cast<double>(uint64_t{0x7FF8000000000000});

constexpr char CLASS_TEXT[] = "ByteMapExDouble";

ByteMapExDoubleTable table = {};
ByteMapBaseTable *base_table() { return &table.base; }
ByteMapExDoubleTable *table_of(PyObject *self) { return reinterpret_cast<ByteMapExDoubleTable *>(as_map(self)->table); }

PyObject *copy_name = nullptr;  // "__copy__"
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
    const int status = write_map(self->header, [&] {
        return vorda::slotwell_ex_set(self->header, key.data, static_cast<uint64_t>(key.size),
                                      reinterpret_cast<const uint8_t *>(&value), DOUBLE_SIZE, self->seq_id);
    });
    if (status) raise_status(status, "slotwell_ex_set", self, key_obj);
}

double c_set_default_double(ByteMapBaseObject *self, PyObject *key_obj, double value) {
    Key key;
    if (!key.convert(key_obj)) return 0.0;
    double result = 0.0;
    const int status = write_map(self->header, [&] {
        const uint8_t *stored = nullptr;
        uint64_t stored_len = 0;
        const int rc = vorda::slotwell_ex_set_default(self->header, key.data, static_cast<uint64_t>(key.size),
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
int pop_in_place(ByteMapBaseObject *self, const Key &key, double *out) {
    vorda::slotwell_ex_header *map = self->header;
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
    return write_map(self->header, [&] { return pop_in_place(self, key, out); });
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
const pyrt::Params init_params = {"__init__", init_names, 1, 0, nullptr};

// init_capacity: the bound argument, nullptr for the native default.
int init_with(PyObject *self, PyObject *init_capacity_arg) {
    size_t init_capacity = vorda::DEFAULT_BYTEMAP_CAPACITY;
    if (init_capacity_arg && pyrt::to_size_t(init_capacity_arg, &init_capacity) < 0) return -1;
    table_of(self)->base._init_header(as_map(self), DOUBLE_SIZE, init_capacity);
    return PyErr_Occurred() ? -1 : 0;
}

int double_init(PyObject *self, PyObject *args, PyObject *kwds) {
    PyObject *value;
    if (pyrt::bind_tuple_args(init_params, args, kwds, nullptr, &value) < 0) return -1;
    return init_with(self, value);
}

PyObject *double_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *value;
    if (pyrt::bind_args(init_params, args, PyVectorcall_NARGS(nargsf), kwnames, nullptr, &value) < 0) return nullptr;
    Ref self(alloc_map(reinterpret_cast<PyTypeObject *>(type), base_table()));
    if (!self || init_with(self.get(), value) < 0) return nullptr;
    return self.release();
}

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

int double_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    return value ? set_converted(self, key, value) : refuse_deletion(self);
}

int contains_checked(PyObject *self, PyObject *key_obj) {
    Key key;
    if (check_key(key_obj) < 0 || !key.convert(key_obj)) return -1;
    return vorda::slotwell_ex_contains(as_map(self)->header, key.data, static_cast<uint64_t>(key.size)) ==
           vorda::BYTEMAP_OK;
}

PyObject *yield_value_float(const vorda::slotwell_ex_entry *e) { return PyFloat_FromDouble(double_of(e)); }

PyObject *yield_item(const vorda::slotwell_ex_entry *e) {
    Ref key(yield_key_str(e));
    Ref value(key ? yield_value_float(e) : nullptr);
    return value ? PyTuple_Pack(2, key.get(), value.get()) : nullptr;
}

constexpr EntryGeneratorSpec keys_walk = entry_generator("keys", "ByteMapExDouble.keys", yield_key_str);
constexpr EntryGeneratorSpec iter_walk = entry_generator("__iter__", "ByteMapExDouble.__iter__", yield_key_str);
constexpr EntryGeneratorSpec values_walk = entry_generator("values", "ByteMapExDouble.values", yield_value_float);
constexpr EntryGeneratorSpec items_walk = entry_generator("items", "ByteMapExDouble.items", yield_item);

PyObject *double_iter(PyObject *self) { return new_entry_generator(self, &iter_walk); }

PyObject *get_as_dict(PyObject *self, void *) { return entries_to_dict(as_map(self), yield_key_str, yield_value_float); }

PyGetSetDef double_getset[] = {
    {"as_dict", get_as_dict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

PySequenceMethods double_as_sequence = {
    .sq_length = map_length,
    .sq_item = sequence_item,
    .sq_ass_item = sequence_ass_item,
    .sq_contains = contains_checked,
};
PyMappingMethods double_as_mapping = {
    .mp_length = map_length,
    .mp_subscript = double_subscript,
    .mp_ass_subscript = double_ass_subscript,
};

// ---------------------------------------------------------------------------------------------
// Python-level methods

PyObject *py_get(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    double fallback = QUIET_NAN;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || (v[1] && to_double(v[1], &fallback) < 0) ||
        check_key(v[0]) < 0)
        return nullptr;
    const vorda::slotwell_ex_entry *e = nullptr;
    const int found = lookup(as_map(args[0]), v[0], &e);
    if (found < 0) return nullptr;
    return PyFloat_FromDouble(found ? double_of(e) : fallback);
}

PyObject *py_set(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || set_converted(args[0], v[0], v[1]) < 0)
        return nullptr;
    Py_RETURN_NONE;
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
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || check_key(v[0]) < 0 || !key.convert(v[0]))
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

PyObject *py_contains(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    const int present = contains_checked(args[0], v[0]);
    return present < 0 ? nullptr : PyBool_FromLong(present);
}

template <const EntryGeneratorSpec *Walk>
PyObject *py_generator(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (pyrt::bind_function_args(func, args, nargs, kwnames, nullptr) < 0) return nullptr;
    return new_entry_generator(args[0], Walk);
}

PyObject *py_fork(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (pyrt::bind_function_args(func, args, nargs, kwnames, nullptr) < 0) return nullptr;
    return wrap_header(&ByteMapExDoubleType, base_table(), as_map(args[0])->header, 0);
}

PyObject *py_copy(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (pyrt::bind_function_args(func, args, nargs, kwnames, nullptr) < 0) return nullptr;
    return copy_map(as_map(args[0]), &ByteMapExDoubleType, base_table(), CLASS_TEXT);
}

PyObject *py_deepcopy(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];  // memo, unused
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    return PyObject_CallMethodNoArgs(args[0], copy_name);
}

const char *const no_names[] = {nullptr};
const char *const key_default[] = {"key", "default"};
const char *const key_value[] = {"key", "value"};
const char *const key_only[] = {"key"};
const char *const memo_only[] = {"memo"};

#define DOUBLE_METHOD(NAME, IMPL, NAMES, COUNT, REQUIRED, DOC)                                             \
    pyrt::FunctionSpec {                                                                                   \
        .name = NAME, .qualname = "ByteMapExDouble." NAME, .doc = DOC, .impl = IMPL,                      \
        .params = {NAME, NAMES, COUNT, REQUIRED, nullptr}, .is_method = true                              \
    }

const pyrt::FunctionSpec get_spec =
    DOUBLE_METHOD("get", py_get, key_default, 2, 1, "ByteMapExDouble.get(self, str key, double default=NAN)");
const pyrt::FunctionSpec setdefault_spec = DOUBLE_METHOD(
    "setdefault", py_setdefault, key_default, 2, 1, "ByteMapExDouble.setdefault(self, str key, default=NO_DEFAULT)");
const pyrt::FunctionSpec pop_spec =
    DOUBLE_METHOD("pop", py_pop, key_default, 2, 1, "ByteMapExDouble.pop(self, str key, default=NO_DEFAULT)");
const pyrt::FunctionSpec plain_specs[] = {
    DOUBLE_METHOD("set", py_set, key_value, 2, 2, "ByteMapExDouble.set(self, str key, double value)"),
    DOUBLE_METHOD("contains", py_contains, key_only, 1, 1, "ByteMapExDouble.contains(self, str key)"),
    DOUBLE_METHOD("keys", py_generator<&keys_walk>, no_names, 0, 0, "ByteMapExDouble.keys(self)"),
    DOUBLE_METHOD("values", py_generator<&values_walk>, no_names, 0, 0, "ByteMapExDouble.values(self)"),
    DOUBLE_METHOD("items", py_generator<&items_walk>, no_names, 0, 0, "ByteMapExDouble.items(self)"),
    DOUBLE_METHOD("fork", py_fork, no_names, 0, 0, "ByteMapExDouble.fork(self)"),
    DOUBLE_METHOD("__copy__", py_copy, no_names, 0, 0, "ByteMapExDouble.__copy__(self)"),
    DOUBLE_METHOD("__deepcopy__", py_deepcopy, memo_only, 1, 1, "ByteMapExDouble.__deepcopy__(self, memo)"),
};

#undef DOUBLE_METHOD

int ready_double(PyObject *module) {
    if (!copy_name && !(copy_name = PyUnicode_InternFromString("__copy__"))) return -1;
    table = ByteMapExDoubleTable{
        .base = byte_map_base_table,
        .c_get_double = c_get_double,
        .c_set_double = c_set_double,
        .c_set_default_double = c_set_default_double,
        .c_pop_double = c_pop_double,
    };
    PyTypeObject &t = ByteMapExDoubleType;
    t.tp_name = "vorda.bytemap.slotwell.ByteMapExDouble";
    t.tp_basicsize = sizeof(ByteMapBaseObject);
    t.tp_dealloc = map_dealloc;
    t.tp_repr = map_repr;
    t.tp_as_sequence = &double_as_sequence;
    t.tp_as_mapping = &double_as_mapping;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "ByteMapExDouble(size_t init_capacity=DEFAULT_BYTEMAP_CAPACITY)";
    t.tp_iter = double_iter;
    t.tp_getset = double_getset;
    t.tp_init = double_init;
    t.tp_new = map_new<&table>;
    t.tp_vectorcall = double_vectorcall;
    return ready_map_class(module, &t, &ByteMapBaseType, &table, "ByteMapExDouble");
}

int add_method_with_default(const pyrt::FunctionSpec &spec, PyObject *value) {
    Ref defaults(PyTuple_Pack(1, value));
    return defaults ? pyrt::add_method(&ByteMapExDoubleType, &spec, defaults.get()) : -1;
}

int add_double_methods(PyObject *) {
    if (!nan_default && !(nan_default = PyFloat_FromDouble(QUIET_NAN))) return -1;
    if (add_method_with_default(get_spec, nan_default) < 0 || add_method_with_default(setdefault_spec, NO_DEFAULT) < 0 ||
        add_method_with_default(pop_spec, NO_DEFAULT) < 0)
        return -1;
    for (const pyrt::FunctionSpec &spec : plain_specs) {
        if (pyrt::add_method(&ByteMapExDoubleType, &spec) < 0) return -1;
    }
    return 0;
}

[[maybe_unused]] const bool registered = register_class({BYTE_MAP_EX_DOUBLE, ready_double, add_double_methods});

}  // namespace

}  // namespace slotwell
