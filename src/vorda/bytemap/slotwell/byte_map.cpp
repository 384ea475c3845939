// ByteMap (see byte_map.h for its Python equivalent).
//
// Every write passes origin 0, so every bound view of the map applies it. Values are one 8-byte
// word; a reader copies at most 8 bytes of a stored value and zero-fills the rest, so a value of
// another length written by another class never makes a read run past its slot.
#include "vorda/bytemap/slotwell/byte_map.h"

#include <algorithm>
#include <cstring>

#include "pyrt/pyrt.h"
#include "vorda/constants.h"

using pyrt::Ref;
using vorda::slotwell_ex_entry;
using vorda::slotwell_ex_header;
namespace text = byte_map_text;
namespace msg = slotwell::plain_messages;

namespace slotwell {
PyTypeObject ByteMapType = {PyVarObject_HEAD_INIT(nullptr, 0)};
ByteMapTable byte_map_table = {};
}  // namespace slotwell

namespace {

using Self = ByteMapObject;
using slotwell::byte_map_table;
using slotwell::ByteMapType;

slotwell::ByteMapBaseTable *base_table() {
    return reinterpret_cast<slotwell::ByteMapBaseTable *>(&byte_map_table);
}

constexpr uint64_t WORD_SIZE = 8;

constexpr char CLASS_TEXT[] = "ByteMap";

Self *as_self(PyObject *op) { return reinterpret_cast<Self *>(op); }
PyObject *as_object(Self *self) { return reinterpret_cast<PyObject *>(self); }
// The map, through the gate (registry::header_of): 0, or -1 with its RuntimeError.
int map_of(Self *self, slotwell_ex_header **map) {
    return slotwell::registry::header_of(self->base.header, map);
}

uint64_t address_of(PyObject *o) { return reinterpret_cast<uintptr_t>(o); }

uint64_t word_from(const uint8_t *value, uint64_t value_len) {
    uint64_t word = 0;
    std::memcpy(&word, value, std::min(value_len, WORD_SIZE));
    return word;
}

uint64_t word_of(const slotwell_ex_entry *entry) { return word_from(entry->value, entry->value_len); }

// The class's own __name__, as messages show it (a Python subclass shows its own).
PyObject *class_name(Self *self) { return slotwell::class_name(as_object(self)); }

// ---------------------------------------------------------------------------------------------
// Stored objects
//
// The map holds words, not references. The objects whose addresses set() stores are kept by the
// map's record in the registry (registry.h, "Kept objects"), which every wrapper and view of the
// map shares and which hears every class's writes: get() hands back an object only while the
// record keeps it for that address, and the record lets go of it when its word is overwritten,
// popped or cleared through any class, and when the map is freed.

// ---------------------------------------------------------------------------------------------
// Keys

struct Key {
    const char *data;
    Py_ssize_t size;
};

// The key bytes reach the core with their length. Both forms end with a NUL byte, so the empty
// key, whose length 0 the core reads as "NUL-terminated", is still the empty key there.
int python_key(PyObject *key, Key *out) {
    if (PyUnicode_Check(key)) {
        out->data = PyUnicode_AsUTF8AndSize(key, &out->size);
        return out->data ? 0 : -1;
    }
    if (PyBytes_Check(key)) {
        out->data = PyBytes_AS_STRING(key);
        out->size = PyBytes_GET_SIZE(key);
        return 0;
    }
    PyErr_SetString(PyExc_TypeError, text::KEY_TYPE);
    return -1;
}

int bytes_key(PyObject *key, Key *out) {
    if (!key || !PyBytes_Check(key)) {
        PyErr_Format(PyExc_TypeError, text::EXPECTED_BYTES, key ? Py_TYPE(key)->tp_name : "NULL");
        return -1;
    }
    out->data = PyBytes_AS_STRING(key);
    out->size = PyBytes_GET_SIZE(key);
    return 0;
}

int str_key(PyObject *key, Key *out) {
    if (!key || !PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, text::EXPECTED_STR, key ? Py_TYPE(key)->tp_name : "NULL");
        return -1;
    }
    out->data = PyUnicode_AsUTF8AndSize(key, &out->size);
    return out->data ? 0 : -1;
}

// A C-string key; nullptr stays nullptr for the core to refuse.
Key c_string_key(const char *key) { return {key, key ? static_cast<Py_ssize_t>(std::strlen(key)) : 0}; }

// ---------------------------------------------------------------------------------------------
// Status codes

enum class Family { GET, SET, POP, CONTAINS };

// Each status is met by the families that the core returns it to; none but those asks for it.
const slotwell::status::Rule status_rules[] = {
    {vorda::BYTEMAP_ERR_INVALID_ARGS, slotwell::status::Form::TEXT, &PyExc_ValueError, text::INVALID_ARGS},
    {vorda::BYTEMAP_ERR_INVALID_KEY, slotwell::status::Form::TEXT, &PyExc_KeyError, text::INVALID_KEY},
    {vorda::BYTEMAP_ERR_NOT_FOUND, slotwell::status::Form::KEY_ERROR, &PyExc_KeyError, text::NOT_FOUND},
    {vorda::BYTEMAP_ERR_FULL, slotwell::status::Form::TEXT, &PyExc_MemoryError, msg::MAPPING_FULL},
    {vorda::BYTEMAP_ERR_NO_MEMORY, slotwell::status::Form::NAME_AND_CODE, &PyExc_RuntimeError, nullptr,
     msg::NOTE_NO_MEMORY},
    {slotwell::status::ANY, slotwell::status::Form::NAME_AND_CODE, &PyExc_RuntimeError, nullptr},
};
constexpr const char *failures[] = {text::GET_FAILED, text::SET_FAILED, text::POP_FAILED,
                                    text::CONTAINS_FAILED};

// key: the caller's key object, or nullptr for a C-string key (whose absence reads "Not found").
// Out of line: inlined, building the subject would cost every read path's frame.
[[gnu::cold, gnu::noinline]] void raise_status(Self *self, Family family, int status, PyObject *key) {
    slotwell_ex_header *map;
    if (map_of(self, &map) < 0) return;
    slotwell::status::raise(
        status_rules, status,
        {as_object(self), slotwell::class_name, key, map, failures[static_cast<int>(family)]});
}

// ---------------------------------------------------------------------------------------------
// The operations on converted keys

// The stored word under key into *word. A core status.
int lookup(Self *self, const Key &key, uint64_t *word) {
    slotwell_ex_header *map;
    if (map_of(self, &map) < 0) return slotwell::ALREADY_RAISED;
    const uint8_t *value = nullptr;
    uint64_t value_len = 0;
    const int status = vorda::slotwell_ex_get_ptr(map, key.data, key.size, &value, &value_len);
    if (status == vorda::BYTEMAP_OK) *word = word_from(value, value_len);
    return status;
}

// 0, or -1 with the get family's exception.
int get_word(Self *self, const Key &key, PyObject *key_obj, uint64_t *word) {
    const int status = lookup(self, key, word);
    if (status == vorda::BYTEMAP_OK) return 0;
    raise_status(self, Family::GET, status, key_obj);
    return -1;
}

// Writes `word` under key; `object` (value's address as the word), when given, is kept for it by
// the map's record. 0, or -1 with the set family's exception (or MemoryError without a record).
int put_word(Self *self, const Key &key, PyObject *key_obj, uint64_t word, PyObject *object = nullptr) {
    bool recorded = true;
    const int status = slotwell::write_map(self->base.header, [&](slotwell_ex_header *map) {
        slotwell::registry::ObjectStore store(map, key.data, static_cast<uint64_t>(key.size), object);
        recorded = store.ok();
        return recorded ? vorda::slotwell_ex_set(map, key.data, key.size,
                                                 reinterpret_cast<const uint8_t *>(&word), WORD_SIZE, 0)
                        : vorda::BYTEMAP_OK;
    });
    if (!recorded) return -1;
    if (status == vorda::BYTEMAP_OK) return 0;
    raise_status(self, Family::SET, status, key_obj);
    return -1;
}

// set(): the word is value's address, and the map's record keeps value for it.
int put_object(Self *self, PyObject *key_obj, PyObject *value) {
    Key key;
    if (python_key(key_obj, &key) < 0) return -1;
    return put_word(self, key, key_obj, address_of(value), value);
}

// Removes key, its word into *word. A core status, nothing raised; or ALREADY_RAISED
// with its RuntimeError. *held: a new reference to the object the word stood for, if any, taken
// before the record lets go of it.
int take_word(Self *self, const Key &key, uint64_t *word, PyObject **held) {
    *held = nullptr;
    return slotwell::write_map(self->base.header, [&](slotwell_ex_header *map) {
        const int found = lookup(self, key, word);
        if (found != vorda::BYTEMAP_OK) return found;
        *held = Py_XNewRef(slotwell::registry::kept_object(map, *word));
        return vorda::slotwell_ex_pop(map, key.data, key.size, 0, nullptr, nullptr);
    });
}

// 1 present, 0 absent, -1 with the contains family's exception.
int has_key(Self *self, const Key &key, PyObject *key_obj) {
    slotwell_ex_header *map;
    const int status = map_of(self, &map) < 0 ? slotwell::ALREADY_RAISED
                                              : vorda::slotwell_ex_contains(map, key.data, key.size);
    if (status == vorda::BYTEMAP_OK) return 1;
    if (status == vorda::BYTEMAP_ERR_NOT_FOUND) return 0;
    raise_status(self, Family::CONTAINS, status, key_obj);
    return -1;
}

// A new reference to the object stored as `word` by an object-aware class, or nullptr with
// ValueError.
PyObject *stored_object(Self *self, uint64_t word) {
    slotwell_ex_header *map;
    if (map_of(self, &map) < 0) return nullptr;
    if (PyObject *o = slotwell::registry::kept_object(map, word)) return Py_NewRef(o);
    Ref name(class_name(self));
    if (name)
        PyErr_Format(PyExc_ValueError, text::NOT_A_STORED_OBJECT, static_cast<unsigned long long>(word),
                     name.get());
    return nullptr;
}

uint64_t hash_key(Self *self, PyObject *key_obj) {
    Key key;
    slotwell_ex_header *map;
    if (python_key(key_obj, &key) < 0 || map_of(self, &map) < 0) return 0;
    uint64_t hash = 0;
    const int status = vorda::slotwell_hash(map, key.data, key.size, &hash);
    if (status != vorda::BYTEMAP_OK) {
        PyErr_Format(PyExc_RuntimeError, text::HASH_FAILED, status);
        return 0;
    }
    return hash;
}

// ---------------------------------------------------------------------------------------------
// Generators: bytes_keys, str_keys, values (the plain maps' walk of the insertion list)

PyObject *yield_word(const slotwell_ex_entry *entry) { return PyLong_FromUnsignedLongLong(word_of(entry)); }

constexpr slotwell::EntryGeneratorSpec bytes_keys_walk =
    slotwell::entry_generator("bytes_keys", "ByteMap.bytes_keys", slotwell::yield_key_bytes);
constexpr slotwell::EntryGeneratorSpec str_keys_walk =
    slotwell::entry_generator("str_keys", "ByteMap.str_keys", slotwell::yield_key_str);
constexpr slotwell::EntryGeneratorSpec values_walk =
    slotwell::entry_generator("values", "ByteMap.values", yield_word);

// ---------------------------------------------------------------------------------------------
// Python methods

struct {
    PyObject *hash;
} names;

PyObject *get_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    Key key;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || python_key(v[0], &key) < 0)
        return nullptr;
    Self *self = as_self(args[0]);
    uint64_t word;
    const int status = lookup(self, key, &word);
    if (status == vorda::BYTEMAP_OK) return stored_object(self, word);
    if (status == vorda::BYTEMAP_ERR_NOT_FOUND) return Py_NewRef(v[1] ? v[1] : Py_None);
    raise_status(self, Family::GET, status, v[0]);
    return nullptr;
}

PyObject *get_addr_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    Key key;
    uint64_t word;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || python_key(v[0], &key) < 0 ||
        get_word(as_self(args[0]), key, v[0], &word) < 0)
        return nullptr;
    return PyLong_FromUnsignedLongLong(word);
}

PyObject *set_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 ||
        put_object(as_self(args[0]), v[0], v[1]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *set_addr_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    size_t word;
    Key key;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || pyrt::to_size_t(v[1], &word) < 0 ||
        python_key(v[0], &key) < 0 || put_word(as_self(args[0]), key, v[0], word) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// The removed value in the form get() gives for a word that set() stored, and as get_addr()
// gives it for any other word: pop cannot refuse a word once it has removed it.
PyObject *pop_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    Key key;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || python_key(v[0], &key) < 0)
        return nullptr;
    Self *self = as_self(args[0]);
    PyObject *fallback = v[1] ? v[1] : slotwell::NO_DEFAULT;
    uint64_t word;
    PyObject *held;
    const int status = take_word(self, key, &word, &held);
    if (status == vorda::BYTEMAP_ERR_NOT_FOUND && fallback != slotwell::NO_DEFAULT)
        return Py_NewRef(fallback);
    if (status != vorda::BYTEMAP_OK) {
        raise_status(self, Family::POP, status, v[0]);
        return nullptr;
    }
    return held ? held : PyLong_FromUnsignedLongLong(word);
}

PyObject *contains_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    Key key;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || python_key(v[0], &key) < 0)
        return nullptr;
    const int present = has_key(as_self(args[0]), key, v[0]);
    return present < 0 ? nullptr : PyBool_FromLong(present);
}

PyObject *hash_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    const uint64_t hash = hash_key(as_self(args[0]), v[0]);
    return PyErr_Occurred() ? nullptr : PyLong_FromUnsignedLongLong(hash);
}

// The copy's record keeps the source's stored objects too, until the copy lets go of its map.
PyObject *copy_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Ref copy(slotwell::copy_method<&ByteMapType, &byte_map_table, CLASS_TEXT>(func, args, nargs, kwnames));
    slotwell_ex_header *source, *made;
    if (!copy || map_of(as_self(args[0]), &source) < 0 || map_of(as_self(copy.get()), &made) < 0 ||
        slotwell::registry::copy_objects(source, made) < 0)
        return nullptr;
    return copy.release();
}

// init_capacity: the bound argument, nullptr for the native default. 0, or -1 with an exception.
int init_map(Self *self, PyObject *init_capacity_arg) {
    size_t init_capacity = vorda::DEFAULT_BYTEMAP_CAPACITY;
    if (init_capacity_arg && pyrt::to_size_t(init_capacity_arg, &init_capacity) < 0) return -1;
    self->base.table->_init_header(&self->base, WORD_SIZE, init_capacity);
    return PyErr_Occurred() ? -1 : 0;
}

int init_with(PyObject *self, PyObject *const *values, PyObject *) {
    return init_map(as_self(self), values[0]);
}

PyObject *init_function = nullptr;  // the class's __init__, whose __defaults__ construction reads
const char *const init_names[] = {"init_capacity"};
constexpr pyrt::InitSpec init = {{"__init__", init_names, 1, 0, nullptr}, &init_function, init_with};

// ---------------------------------------------------------------------------------------------
// The native method table

// A borrower follows the owner's release of the map (plain_maps.h), so it never reads a freed map.
PyObject *c_from_header(slotwell_ex_header *header, int owner) {
    return slotwell::wrap_header(&ByteMapType, base_table(), header, owner);
}

// The inline probe, without the core's status round trip.
void *c_get_ptr(Self *self, const char *key) {
    slotwell_ex_header *map;
    if (map_of(self, &map) < 0) return nullptr;
    if (!map || !map->table || !key) {
        PyErr_SetString(PyExc_ValueError, text::INVALID_ARGS);
        return nullptr;
    }
    const size_t len = std::strlen(key);
    if (len == 0) {
        PyErr_SetString(PyExc_KeyError, text::INVALID_KEY);
        return nullptr;
    }
    if (const slotwell_ex_entry *entry = vorda::slotwell_ex_find(map, key, len))
        return reinterpret_cast<void *>(static_cast<uintptr_t>(word_of(entry)));
    PyErr_SetString(PyExc_KeyError, text::NOT_FOUND);
    return nullptr;
}

uintptr_t native_get(Self *self, PyObject *key_obj, int (*convert)(PyObject *, Key *)) {
    Key key;
    uint64_t word = 0;
    if (convert(key_obj, &key) < 0 || get_word(self, key, key_obj, &word) < 0) return 0;
    return word;
}

uintptr_t c_get_bytes(Self *self, PyObject *key) { return native_get(self, key, bytes_key); }
uintptr_t c_get_str(Self *self, PyObject *key) { return native_get(self, key, str_key); }

void c_set_ptr(Self *self, const char *key, void *value) {
    put_word(self, c_string_key(key), nullptr, reinterpret_cast<uintptr_t>(value));
}

void native_set(Self *self, PyObject *key_obj, uintptr_t value, int (*convert)(PyObject *, Key *)) {
    Key key;
    if (convert(key_obj, &key) == 0) put_word(self, key, key_obj, value);
}

void c_set_bytes(Self *self, PyObject *key, uintptr_t value) { native_set(self, key, value, bytes_key); }
void c_set_str(Self *self, PyObject *key, uintptr_t value) { native_set(self, key, value, str_key); }

void native_pop(Self *self, const Key &key, PyObject *key_obj, void *out) {
    uint64_t word = 0;
    PyObject *held;
    const int status = take_word(self, key, &word, &held);
    Py_XDECREF(held);
    if (status != vorda::BYTEMAP_OK) {
        raise_status(self, Family::POP, status, key_obj);
        return;
    }
    if (out) std::memcpy(out, &word, WORD_SIZE);
}

// A NULL key is an invalid argument here, as the core's pop reports it.
void c_pop_ptr(Self *self, const char *key, void *out) { native_pop(self, c_string_key(key), nullptr, out); }

void c_pop_bytes(Self *self, PyObject *key_obj, void *out) {
    Key key;
    if (bytes_key(key_obj, &key) == 0) native_pop(self, key, key_obj, out);
}

void c_pop_str(Self *self, PyObject *key_obj, void *out) {
    Key key;
    if (str_key(key_obj, &key) == 0) native_pop(self, key, key_obj, out);
}

int c_contains_ptr(Self *self, const char *key) {
    return std::max(has_key(self, c_string_key(key), nullptr), 0);
}

int c_contains_bytes(Self *self, PyObject *key_obj) {
    Key key;
    return bytes_key(key_obj, &key) < 0 ? 0 : std::max(has_key(self, key, key_obj), 0);
}

int c_contains_str(Self *self, PyObject *key_obj) {
    Key key;
    return str_key(key_obj, &key) < 0 ? 0 : std::max(has_key(self, key, key_obj), 0);
}

// A Python subclass's own hash() replaces this class's for native callers too.
uint64_t slot_hash(Self *self, PyObject *key) {
    return pyrt::dispatch_override(
        as_object(self), names.hash, hash_impl, 0, [&] { return hash_key(self, key); },
        [&](PyObject *override) -> uint64_t {
            Ref result(PyObject_CallOneArg(override, key));
            uint64_t hash = 0;
            if (!result || pyrt::to_uint64(result.get(), &hash) < 0) return 0;
            return hash;
        });
}

// ---------------------------------------------------------------------------------------------
// Type slots

PyObject *subscript(PyObject *op, PyObject *key_obj) {
    Key key;
    uint64_t word;
    Self *self = as_self(op);
    if (python_key(key_obj, &key) < 0 || get_word(self, key, key_obj, &word) < 0) return nullptr;
    return stored_object(self, word);
}

int ass_subscript(PyObject *op, PyObject *key, PyObject *value) {
    if (!value) return slotwell::refuse_deletion(op);
    return put_object(as_self(op), key, value);
}

int contains(PyObject *op, PyObject *key_obj) {
    Key key;
    if (python_key(key_obj, &key) < 0) return -1;
    return has_key(as_self(op), key, key_obj);
}

PyObject *repr(PyObject *op) {
    Self *self = as_self(op);
    Ref name(class_name(self));
    slotwell_ex_header *map;
    if (!name || map_of(self, &map) < 0) return nullptr;
    if (!map) return PyUnicode_FromFormat(msg::REPR_UNBOUND, name.get());
    return PyUnicode_FromFormat(text::REPR, name.get(), static_cast<unsigned long long>(map->size),
                                static_cast<unsigned long long>(map->occupied),
                                static_cast<unsigned long long>(map->capacity));
}

PyObject *get_capacity(PyObject *op, void *) {
    slotwell_ex_header *map;
    if (map_of(as_self(op), &map) < 0) return nullptr;
    return PyLong_FromUnsignedLongLong(map ? map->capacity : 0);
}

// Unusable capacities (0, above the maximum, a table that cannot be allocated) leave the map as
// it was, silently; one below the live entries is refused, since no table of that size holds them.
int set_capacity(PyObject *op, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, text::DELETE_REFUSED);
        return -1;
    }
    size_t capacity;
    if (pyrt::to_size_t(value, &capacity) < 0) return -1;
    Self *self = as_self(op);
    slotwell_ex_header *map;
    if (map_of(self, &map) < 0) return -1;
    if (map && capacity != 0 && capacity < map->size) {
        Ref name(class_name(self));
        if (name)
            PyErr_Format(PyExc_ValueError, text::CAPACITY_BELOW_SIZE,
                         static_cast<unsigned long long>(capacity), name.get(),
                         static_cast<unsigned long long>(map->size));
        return -1;
    }
    const int status = slotwell::write_map(self->base.header, [&](slotwell_ex_header *now) {
        return vorda::slotwell_ex_rehash(now, capacity, 0);
    });
    return status == slotwell::ALREADY_RAISED ? -1 : 0;
}

PyObject *get_salt(PyObject *op, void *) {
    slotwell_ex_header *map;
    if (map_of(as_self(op), &map) < 0) return nullptr;
    return PyLong_FromUnsignedLongLong(map ? map->salt : 0);
}

// A map with live entries files them again under the new salt (the core's rebuild at the same
// capacity, with the rehash event), so every key stays findable and no key gets a second entry.
// When the rebuild fails the map is as it was.
const slotwell::status::Rule salt_rules[] = {
    {slotwell::status::ANY, slotwell::status::Form::NAME_AND_CODE, &PyExc_RuntimeError,
     text::SALT_REFILE_FAILED},
};

int set_salt(PyObject *op, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, text::DELETE_REFUSED);
        return -1;
    }
    uint64_t salt;
    if (pyrt::to_uint64(value, &salt) < 0) return -1;
    Self *self = as_self(op);
    if (!self->base.header) {
        PyErr_SetString(PyExc_ValueError, text::INVALID_ARGS);
        return -1;
    }
    const int status = slotwell::write_map(self->base.header, [&](slotwell_ex_header *map) {
        return vorda::slotwell_ex_set_salt(map, salt, 0);
    });
    if (status == vorda::BYTEMAP_OK) return 0;
    return slotwell::status::raise(salt_rules, status, {as_object(self), slotwell::class_name});
}

PyGetSetDef getset[] = {
    {"capacity", get_capacity, set_capacity, nullptr, nullptr},
    {"salt", get_salt, set_salt, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

constexpr auto type_new = slotwell::map_new<&byte_map_table>;

PyMappingMethods as_mapping = {
    .mp_length = slotwell::map_length,
    .mp_subscript = subscript,
    .mp_ass_subscript = ass_subscript,
};

PySequenceMethods as_sequence = {
    .sq_length = slotwell::map_length,
    .sq_item = slotwell::sequence_item,
    .sq_ass_item = slotwell::sequence_ass_item,
    .sq_contains = contains,
};

// ---------------------------------------------------------------------------------------------
// Methods, their parameters and defaults

namespace params = slotwell::plain_params;

#define METHOD(...) PLAIN_MAP_METHOD("ByteMap", __VA_ARGS__)

const pyrt::FunctionSpec init_spec = {.name = "__init__",
                                      .qualname = "ByteMap.__init__",
                                      .doc = nullptr,
                                      .impl = pyrt::init_method<init>,
                                      .params = init.params,
                                      .is_method = true};
const pyrt::FunctionSpec get_spec = METHOD("get", get_impl, params::KEY_DEFAULT, 2, 1, text::GET_DOC);
const pyrt::FunctionSpec get_addr_spec =
    METHOD("get_addr", get_addr_impl, params::KEY, 1, 1, text::GET_ADDR_DOC);
const pyrt::FunctionSpec set_spec = METHOD("set", set_impl, params::KEY_VALUE, 2, 2, text::SET_DOC);
const pyrt::FunctionSpec set_addr_spec =
    METHOD("set_addr", set_addr_impl, params::KEY_VALUE, 2, 2, text::SET_ADDR_DOC);
const pyrt::FunctionSpec pop_spec = METHOD("pop", pop_impl, params::KEY_DEFAULT, 2, 1, text::POP_DOC);
const pyrt::FunctionSpec contains_spec =
    METHOD("contains", contains_impl, params::KEY, 1, 1, text::CONTAINS_DOC);
const pyrt::FunctionSpec hash_spec = METHOD("hash", hash_impl, params::KEY, 1, 1, text::HASH_DOC);
const pyrt::FunctionSpec bytes_keys_spec = METHOD("bytes_keys", slotwell::generator_method<&bytes_keys_walk>,
                                                  params::NONE, 0, 0, text::BYTES_KEYS_DOC);
const pyrt::FunctionSpec str_keys_spec =
    METHOD("str_keys", slotwell::generator_method<&str_keys_walk>, params::NONE, 0, 0, text::STR_KEYS_DOC);
const pyrt::FunctionSpec values_spec =
    METHOD("values", slotwell::generator_method<&values_walk>, params::NONE, 0, 0, text::VALUES_DOC);
const pyrt::FunctionSpec copy_spec = METHOD("__copy__", copy_impl, params::NONE, 0, 0, text::COPY_DOC);
const pyrt::FunctionSpec deepcopy_spec =
    METHOD("__deepcopy__", slotwell::deepcopy_method, params::MEMO, 1, 1, text::DEEPCOPY_DOC);

#undef METHOD

int add(const pyrt::FunctionSpec &spec, PyObject *defaults = nullptr, PyObject *annotations = nullptr) {
    return pyrt::add_method(&ByteMapType, &spec, defaults, annotations);
}

int ready_byte_map(PyObject *module) {
    byte_map_table = ByteMapTable{
        .base = slotwell::byte_map_base_table,
        .c_from_header = c_from_header,
        .c_get_ptr = c_get_ptr,
        .c_get_bytes = c_get_bytes,
        .c_get_str = c_get_str,
        .c_set_ptr = c_set_ptr,
        .c_set_bytes = c_set_bytes,
        .c_set_str = c_set_str,
        .c_pop_ptr = c_pop_ptr,
        .c_pop_bytes = c_pop_bytes,
        .c_pop_str = c_pop_str,
        .c_contains_ptr = c_contains_ptr,
        .c_contains_bytes = c_contains_bytes,
        .c_contains_str = c_contains_str,
        .hash = slot_hash,
    };

    return slotwell::ready_map_class(module, {.type = &ByteMapType,
                                              .name = "vorda.bytemap.slotwell.ByteMap",
                                              .basicsize = sizeof(ByteMapObject),
                                              .dealloc = slotwell::map_dealloc,
                                              .repr = repr,
                                              .as_sequence = &as_sequence,
                                              .as_mapping = &as_mapping,
                                              .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                                              .doc = text::CLASS_DOC,
                                              .getset = getset,
                                              .base = &slotwell::ByteMapBaseType,
                                              .init = pyrt::init_slot<init>,
                                              .new_ = type_new,
                                              .vectorcall = pyrt::init_vectorcall<init, type_new>,
                                              .table = &byte_map_table});
}

int add_byte_map_methods(PyObject *) {
    if (!(names.hash = PyUnicode_InternFromString("hash")) || slotwell::intern_copy_name() < 0) return -1;
    Ref init_defaults(Py_BuildValue("(n)", static_cast<Py_ssize_t>(vorda::DEFAULT_BYTEMAP_CAPACITY)));
    Ref get_defaults(Py_BuildValue("(O)", Py_None));
    Ref pop_defaults(Py_BuildValue("(O)", slotwell::NO_DEFAULT));
    Ref contains_annotations(Py_BuildValue("{ss}", "key", text::CONTAINS_ANNOTATION));
    if (!init_defaults || !get_defaults || !pop_defaults || !contains_annotations) return -1;
    if (add(init_spec, init_defaults.get()) < 0 || add(get_spec, get_defaults.get()) < 0 ||
        add(get_addr_spec) < 0 || add(set_spec) < 0 || add(set_addr_spec) < 0 ||
        add(pop_spec, pop_defaults.get()) < 0 ||
        add(contains_spec, nullptr, contains_annotations.get()) < 0 || add(hash_spec) < 0 ||
        add(bytes_keys_spec) < 0 || add(str_keys_spec) < 0 || add(values_spec) < 0 || add(copy_spec) < 0 ||
        add(deepcopy_spec) < 0)
        return -1;
    init_function = PyObject_GetAttrString(reinterpret_cast<PyObject *>(&ByteMapType), "__init__");
    return init_function ? 0 : -1;
}

}  // namespace

namespace slotwell {
ClassSteps byte_map_steps() { return {ready_byte_map, add_byte_map_methods}; }
}  // namespace slotwell
