// _BoundByteMapBase, BoundByteMapEx, BoundByteMapExDouble, BoundByteMap: dict views of a byte map,
// and the helpers that BoundByteSet shares with them.
//
//     a = BoundByteMapEx(8, x=b"1")     # owns a new map; a == {"x": b"1"}
//     b = a.fork()                      # follows the same map; b == {"x": b"1"}
//     b["y"] = bytearray(b"2")          # b keeps the bytearray; a receives b"2" by callback
//     del a                             # frees the map: b hears destroy, is unbound and empty
//
// Reads are the dict's own and never touch the map. Writes go to the writer's dict first and the
// map second; the map's event then reaches every other view, and the writer skips its own echo
// by its sequence id. After a failed write the writer re-reads its entry from the map, so every
// dict agrees with the map about the keys it last heard of.
#include "vorda/bytemap/slotwell/bound_views.h"
#include "vorda/bytemap/slotwell/plain_maps.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

using pyrt::Ref;
using vorda::slotwell_ex_header;

namespace slotwell {

PyTypeObject BoundByteMapBaseType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject BoundByteMapExType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject BoundByteMapExDoubleType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject BoundByteMapType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace bound {

// ---------------------------------------------------------------------------------------------
// Keys, messages, shared helpers

const char *key_bytes(PyObject *key, uint64_t *len) {
    if (PyBytes_Check(key)) {
        *len = static_cast<uint64_t>(PyBytes_GET_SIZE(key));
        return PyBytes_AS_STRING(key);
    }
    if (PyUnicode_Check(key)) {
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(key, &size);
        *len = static_cast<uint64_t>(size);
        return utf8;
    }
    PyErr_SetString(PyExc_TypeError, messages::KEY_TYPE);
    return nullptr;
}

PyObject *decode_key(const char *key, uint64_t len) {
    if (!key) len = 0;
    return PyUnicode_DecodeUTF8(key ? key : "", static_cast<Py_ssize_t>(len), "strict");
}

PyObject *type_name(PyObject *view) { return PyType_GetName(Py_TYPE(view)); }

void raise_register_failed(PyObject *view, int rc, const char *note) {
    if (Ref name{type_name(view)}) {
        PyErr_Format(PyExc_RuntimeError, messages::REGISTER_FAILED, name.get(), rc);
        if (note) pyrt::add_note("%s", note);
    }
}

void raise_already_bound(PyObject *view) {
    if (Ref name{type_name(view)}) PyErr_Format(PyExc_RuntimeError, messages::ALREADY_BOUND, name.get());
}

void raise_invalid_key(PyObject *key) { PyErr_Format(PyExc_KeyError, messages::INVALID_KEY, key); }

// The hook alone: the default one prints the traceback, and printing it through PyErr_Print
// would end the process on a SystemExit and call sys.excepthook, which is for uncaught errors.
void report_unraisable(const char *context) {
    PyObject *exc = PyErr_GetRaisedException();
    Ref where(PyUnicode_FromString(context));
    if (!where) PyErr_Clear();  // no text for the context: the error is reported without one
    PyErr_SetRaisedException(exc);
    PyErr_WriteUnraisable(where.get());
}

PyObject *repr_prefix(PyObject *view, const slotwell_ex_header *header) {
    Ref name{type_name(view)};
    if (!name) return nullptr;
    if (!header) return PyUnicode_FromFormat(messages::REPR_UNBOUND, name.get());
    char address[32];
    std::snprintf(address, sizeof address, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(header));
    return PyUnicode_FromFormat(messages::REPR_BOUND, name.get(), address);
}

int source_header(PyObject *src, bool accept_sets, slotwell_ex_header **out) {
    if (PyObject_TypeCheck(src, &ByteMapBaseType)) {
        return registry::header_of(as_map(src)->header, out);
    } else if (PyObject_TypeCheck(src, &BoundByteMapBaseType)) {
        return registry::header_of(reinterpret_cast<BoundByteMapBaseObject *>(src)->bound.header, out);
    } else if (accept_sets && PyObject_TypeCheck(src, &BoundByteSetType)) {
        return registry::header_of(reinterpret_cast<BoundByteSetObject *>(src)->bound.header, out);
    } else {
        PyErr_SetString(PyExc_TypeError, accept_sets ? messages::SET_REBIND_SOURCE : messages::REBIND_SOURCE);
        return -1;
    }
    return 0;
}

PyObject *call_with_rest(PyObject *callable, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // The keywords become a dict of their own first, as **kwargs would make them.
    Ref kwargs;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw) {
        kwargs = Ref(PyDict_New());
        if (!kwargs) return nullptr;
        for (Py_ssize_t i = 0; i < nkw; ++i)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
    }
    Ref positional(PyTuple_New(nargs));
    if (!positional) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    return PyObject_Call(callable, positional.get(), kwargs.get());
}

PyObject *allocate_view(PyTypeObject *type) {
    Ref no_args(PyTuple_New(0));
    return no_args ? type->tp_new(type, no_args.get(), nullptr) : nullptr;
}

PyObject *none_or_null(int rc) {
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace bound

// =============================================================================================
// The dict views

namespace {

namespace msg = bound::messages;
using Self = BoundByteMapBaseObject;

Self *as_view(PyObject *op) { return reinterpret_cast<Self *>(op); }
PyObject *as_object(Self *self) { return reinterpret_cast<PyObject *>(self); }
BoundByteMapTable *table_of(Self *self) { return self->bound.table; }

BoundByteMapTable base_table = {};
BoundByteMapSubTable ex_table = {};
BoundByteMapSubTable double_table = {};
BoundByteMapSubTable object_table = {};

const uint8_t *serialize_object(Self *self, PyObject *value, uint64_t *len);

// Whether the view's values reach the map as their objects' addresses (BoundByteMap's).
bool stores_addresses(Self *self) { return table_of(self)->c_serialize_value == serialize_object; }

// dict[key] = value, or del dict[key] when value is NULL, inside a scope of bound::read_given_key
// or bound::write_given_key; the value the store replaces is released after the scope. 0, or -1
// with an exception (a missing key to delete is no error).
int store_in_dict(Self *self, PyObject *key, PyObject *value) {
    PyObject *old = nullptr;
    int rc;
    if (value) {
        // One lookup for a new key; a key already there hands its old value over first, so that
        // the store does not release it.
        rc = PyDict_SetDefaultRef(as_object(self), key, value, &old);
        if (rc == 0) Py_CLEAR(old);  // inserted: old is a new reference to value itself
        if (rc > 0) rc = old == value ? 0 : PyDict_SetItem(as_object(self), key, value);
    } else {
        rc = PyDict_Pop(as_object(self), key, &old) < 0 ? -1 : 0;
    }
    registry::release_later(old);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Slots 0 to 12

int clear_dict(PyObject *op) {
    PyDict_Clear(op);
    return 0;
}

int fill_from_map(Self *self);

void c_sync(uint32_t event, const char *key, uint64_t key_len, const uint8_t *value, uint64_t value_len,
            uint64_t origin, void *user_data) {
    auto on_entry = [&](Self *self) {
        Ref k(table_of(self)->c_deserialize_key(self, key, key_len));
        PyObject *old = nullptr;
        if (event == vorda::BYTEMAP_EVENT_DELETE) {
            if (!k) return -1;
            const int rc = PyDict_Pop(as_object(self), k.get(), &old);
            registry::release_later(old);
            return rc < 0 ? -1 : 0;
        }
        Ref v(k ? table_of(self)->c_deserialize_value(self, value, value_len) : nullptr);
        if (!v) return -1;
        if (PyDict_GetItemRef(as_object(self), k.get(), &old) >= 0 &&
            PyDict_SetItem(as_object(self), k.get(), v.get()) == 0) {
            registry::release_later(old);
            return 0;
        }
        // The dict cannot take the map's value: it keeps no other value for the key either. The
        // store's own error is the one reported, once. A key of the dict whose __eq__ made the
        // store fail may make the removal fail too: the dict is then read again from the map as
        // a whole, which compares no such key.
        registry::release_later(old);
        PyObject *error = PyErr_GetRaisedException();
        PyObject *dropped = nullptr;
        if (PyDict_Pop(as_object(self), k.get(), &dropped) < 0) {
            PyErr_Clear();
            if (fill_from_map(self) < 0) PyErr_Clear();
        }
        registry::release_later(dropped);
        PyErr_SetRaisedException(error);
        return -1;
    };
    bound::deliver_event<Self>(user_data, event, origin, msg::MAP_SYNC_CONTEXT, PyDict_Copy, clear_dict,
                               fill_from_map, on_entry);
}

int init_bound_header(Self *self, size_t slot_capacity) { return bound::own_new_map(self, slot_capacity); }

// dict[key] = value from one map entry; a store that fails is dropped, a decoding error raised.
int store_entry(Self *self, const vorda::slotwell_ex_entry *entry) {
    Ref k(table_of(self)->c_deserialize_key(self, entry->key, entry->key_len));
    Ref v(k ? table_of(self)->c_deserialize_value(self, entry->value, entry->value_len) : nullptr);
    if (!v) return -1;
    if (PyDict_SetItem(as_object(self), k.get(), v.get()) < 0) PyErr_Clear();
    return 0;
}

// Binding reads the map into the view: the dict becomes the map's contents, in insertion order.
int fill_from_map(Self *self) { return bound::refill(self, PyDict_Copy, clear_dict, store_entry); }

const uint8_t *serialize_bytes(Self *, PyObject *value, uint64_t *len) {
    if (PyByteArray_Check(value)) {
        *len = static_cast<uint64_t>(PyByteArray_GET_SIZE(value));
        return reinterpret_cast<const uint8_t *>(PyByteArray_AS_STRING(value));
    }
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) < 0) return nullptr;
    *len = static_cast<uint64_t>(size);
    return reinterpret_cast<const uint8_t *>(data);
}

PyObject *deserialize_bytes(Self *, const uint8_t *value, uint64_t len) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(value), static_cast<Py_ssize_t>(len));
}

// The 8-byte forms read exactly 8 bytes: a shorter stored value would be read past its slot.
bool refuse_width(uint64_t len, const char *what) {
    if (len == 8) return false;
    PyErr_Format(PyExc_ValueError, msg::VALUE_WIDTH, static_cast<unsigned long long>(len), what);
    return true;
}

const uint8_t *serialize_double(Self *self, PyObject *value, uint64_t *len) {
    double d;
    if (PyFloat_Check(value)) {
        d = PyFloat_AS_DOUBLE(value);
    } else if (PyLong_Check(value)) {
        d = PyLong_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) return nullptr;
    } else if (Py_TYPE(value)->tp_as_number && Py_TYPE(value)->tp_as_number->nb_float) {
        Ref f(Py_TYPE(value)->tp_as_number->nb_float(value));
        if (!f) return nullptr;
        if (!PyFloat_Check(f.get())) {
            PyErr_Format(PyExc_TypeError, msg::FLOAT_NON_FLOAT, Py_TYPE(f.get())->tp_name);
            return nullptr;
        }
        d = PyFloat_AS_DOUBLE(f.get());
    } else {
        Ref f(PyNumber_Float(value));
        if (!f) return nullptr;
        d = PyFloat_AS_DOUBLE(f.get());
    }
    auto *me = reinterpret_cast<BoundByteMapExDoubleObject *>(self);
    me->ws = d;
    *len = sizeof me->ws;
    return reinterpret_cast<const uint8_t *>(&me->ws);
}

PyObject *deserialize_double(Self *, const uint8_t *value, uint64_t len) {
    if (refuse_width(len, "BoundByteMapExDouble")) return nullptr;
    double d;
    std::memcpy(&d, value, sizeof d);
    return PyFloat_FromDouble(d);
}

const uint8_t *serialize_object(Self *self, PyObject *value, uint64_t *len) {
    auto *me = reinterpret_cast<BoundByteMapObject *>(self);
    me->ws_object = value;
    *len = sizeof me->ws_object;
    return reinterpret_cast<const uint8_t *>(&me->ws_object);
}

// The object that map keeps at the address the 8 bytes at value hold, with a new reference.
PyObject *object_at(const slotwell_ex_header *map, const uint8_t *value, uint64_t len) {
    if (refuse_width(len, "BoundByteMap")) return nullptr;
    uintptr_t address;
    std::memcpy(&address, value, sizeof address);
    PyObject *found = map ? registry::kept_object(map, address) : nullptr;
    if (!found) {
        PyErr_Format(PyExc_ValueError, msg::UNKNOWN_OBJECT, static_cast<unsigned long long>(address));
        return nullptr;
    }
    return Py_NewRef(found);
}

PyObject *deserialize_object(Self *self, const uint8_t *value, uint64_t len) {
    slotwell_ex_header *map;
    if (registry::header_of(self->bound.header, &map) < 0) return nullptr;
    return object_at(map, value, len);
}

// A stored value of map read as this view reads its own map's values: map may be another than
// the view's own (a rebind reads its new map before it follows it). Runs no Python code.
PyObject *value_from(Self *self, const slotwell_ex_header *map, const uint8_t *value, uint64_t len) {
    if (stores_addresses(self)) return object_at(map, value, len);
    return table_of(self)->c_deserialize_value(self, value, len);
}

// Whether object, a value of this view's dict, is what the map stores as value: the writer's own
// object (a bytearray, an int given to a double view) stands for the entry that the map acted on.
// Runs no Python code: a value of another kind (put in behind the view's back, or serialised by
// Python code) never counts, and the map's own value is used instead.
bool holds_stored(Self *self, PyObject *object, const uint8_t *value, uint64_t len) {
    if (!object) return false;
    const auto serialize = table_of(self)->c_serialize_value;
    if (serialize == serialize_object) return len == sizeof object && std::memcmp(&object, value, len) == 0;
    if (serialize == serialize_double) {
        double d;
        if (PyFloat_Check(object)) {
            d = PyFloat_AS_DOUBLE(object);
        } else if (PyLong_Check(object)) {
            d = PyLong_AsDouble(object);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
        } else {
            return false;
        }
        return len == sizeof d && std::memcmp(&d, value, len) == 0;
    }
    if (serialize != serialize_bytes) return false;
    const char *data;
    Py_ssize_t size;
    if (PyBytes_Check(object)) {
        data = PyBytes_AS_STRING(object);
        size = PyBytes_GET_SIZE(object);
    } else if (PyByteArray_Check(object)) {
        data = PyByteArray_AS_STRING(object);
        size = PyByteArray_GET_SIZE(object);
    } else {
        return false;
    }
    return static_cast<uint64_t>(size) == len && (len == 0 || std::memcmp(data, value, len) == 0);
}

// Reads every entry of map as fill_from_map would, changing nothing: what a rebind asks first.
int probe_map(Self *self, const slotwell_ex_header *map) {
    for (const vorda::slotwell_ex_entry *e = map->head; e; e = e->next) {
        Ref k(table_of(self)->c_deserialize_key(self, e->key, e->key_len));
        Ref v(k ? value_from(self, map, e->value, e->value_len) : nullptr);
        if (!v) return -1;
    }
    return 0;
}

int c_sync_key(Self *self, PyObject *key, const char *bytes, uint64_t len) {
    Ref entry(bound::entry_key(self, key, bytes, len));
    if (!entry) return -1;
    return bound::read_given_key(
        self,
        [&](const slotwell_ex_header *map) {
            const uint8_t *value = nullptr;
            uint64_t value_len = 0;
            const int rc = map && map->table ? vorda::slotwell_ex_get_ptr(map, bytes, len, &value, &value_len)
                                             : vorda::BYTEMAP_ERR_NOT_FOUND;
            if (rc != 0) return store_in_dict(self, entry.get(), nullptr);
            Ref v(table_of(self)->c_deserialize_value(self, value, value_len));
            return v ? store_in_dict(self, entry.get(), v.get()) : -1;
        },
        fill_from_map, msg::MAP_SYNC_CONTEXT);
}

// The field that this view's own serialisation fills (ws, ws_object), or NULL.
uint64_t *serialised_field(Self *self) {
    const auto serialize = table_of(self)->c_serialize_value;
    if (serialize == serialize_double)
        return reinterpret_cast<uint64_t *>(&reinterpret_cast<BoundByteMapExDoubleObject *>(self)->ws);
    if (serialize == serialize_object)
        return reinterpret_cast<uint64_t *>(&reinterpret_cast<BoundByteMapObject *>(self)->ws_object);
    return nullptr;
}

// A write's value as its serialisation gave it, kept so until the map has copied it. Python code
// runs in between (the key's __hash__ and __eq__): it may resize a bytearray value, or try a write
// through this view, whose serialisation fills the same field. So a value serialised into the
// view's field is copied out, and the field is put back when the write is refused; a bytearray
// whose own buffer is the value stays exported for the write, so that a resize meanwhile fails
// with BufferError (a change in place reaches the map, as it does the writer's dict, which holds
// the very object).
class HeldValue {
  public:
    explicit HeldValue(Self *self) : field_(serialised_field(self)), saved_(field_ ? *field_ : 0) {}
    ~HeldValue() { release(); }
    HeldValue(const HeldValue &) = delete;
    HeldValue &operator=(const HeldValue &) = delete;

    // 0, or -1 with the serialisation's exception.
    int serialize(Self *self, PyObject *value) {
        if (PyBytes_CheckExact(value) && table_of(self)->c_serialize_value == serialize_bytes) [[likely]] {
            bytes = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(value));
            len = static_cast<uint64_t>(PyBytes_GET_SIZE(value));
            return 0;
        }
        bytes = table_of(self)->c_serialize_value(self, value, &len);
        if (!bytes) return -1;
        if (field_ && bytes == reinterpret_cast<const uint8_t *>(field_) && len <= sizeof copy_) {
            std::memcpy(&copy_, bytes, len);
            bytes = reinterpret_cast<const uint8_t *>(&copy_);
        } else if (PyByteArray_Check(value) &&
                   bytes == reinterpret_cast<const uint8_t *>(PyByteArray_AS_STRING(value))) {
            // The class's own export, whatever buffer methods a subclass defines in Python.
            if (PyByteArray_Type.tp_as_buffer->bf_getbuffer(value, &export_, PyBUF_SIMPLE) < 0) return -1;
        }
        return 0;
    }
    void restore_field() const {
        if (field_) *field_ = saved_;
    }
    // Once the map holds its copy, the bytearray may change size again.
    void release() {
        if (!export_.obj) return;
        PyByteArray_Type.tp_as_buffer->bf_releasebuffer(export_.obj, &export_);
        Py_CLEAR(export_.obj);
    }

    const uint8_t *bytes = nullptr;
    uint64_t len = 0;

  private:
    uint64_t *field_;
    uint64_t saved_;
    uint64_t copy_ = 0;
    Py_buffer export_ = {};
};

// The map's status of a write or a pop that it did not take (pops meet no full map and no value).
const status::Rule write_rules[] = {
    {vorda::BYTEMAP_ERR_FULL, status::Form::TEXT, &PyExc_MemoryError, msg::MAPPING_FULL},
    {vorda::BYTEMAP_ERR_VALUE_TOO_LARGE, status::Form::SLOT_CAPACITY, &PyExc_ValueError,
     msg::VALUE_TOO_LARGE},
    {vorda::BYTEMAP_ERR_INVALID_KEY, status::Form::WITH_KEY, &PyExc_KeyError, msg::INVALID_KEY},
    {vorda::BYTEMAP_ERR_INVALID_ARGS, status::Form::TEXT, &PyExc_ValueError, msg::INVALID_ARGS,
     msg::NOTE_UNBOUND},
    {vorda::BYTEMAP_ERR_NO_MEMORY, status::Form::NAME_AND_CODE, &PyExc_RuntimeError, nullptr,
     msg::NOTE_NO_MEMORY},
    {status::ANY, status::Form::NAME_AND_CODE, &PyExc_RuntimeError, nullptr},
};

[[gnu::cold, gnu::noinline]] int raise_write_status(Self *self, const slotwell_ex_header *map, PyObject *key,
                                                    int rc, const char *failure) {
    return status::raise(write_rules, rc, {as_object(self), bound::type_name, key, map, failure});
}

// The dict entry of key read again from the map (bound::resync): 0, or -1.
int resync(Self *self, PyObject *key, const char *kb, uint64_t key_len) {
    return bound::resync(self, [&] { return c_sync_key(self, key, kb, key_len); }, fill_from_map);
}

// The same before the pending exception is raised again. -1.
int resync_and_raise(Self *self, PyObject *key, const char *kb, uint64_t key_len) {
    return bound::resync_then_raise(self, [&] { return c_sync_key(self, key, kb, key_len); }, fill_from_map);
}

int c_set(Self *self, PyObject *key, PyObject *value) {
    uint64_t key_len = 0;
    const BoundByteMapTable *table = table_of(self);
    // The family's own key serialisation of an exact compact ASCII str (its own UTF-8), in place.
    const bool ascii_key = PyUnicode_CheckExact(key) && PyUnicode_IS_COMPACT_ASCII(key) &&
                           table->c_serialize_key == bound::serialize_key_slot<Self>;
    const char *kb = ascii_key ? static_cast<const char *>(PyUnicode_DATA(key))
                               : table->c_serialize_key(self, key, &key_len);
    if (ascii_key) key_len = static_cast<uint64_t>(PyUnicode_GET_LENGTH(key));
    if (!kb) return -1;
    Ref entry(bound::entry_key(self, key, kb, key_len));
    // Asked before the value is serialised: a refused write changes nothing, not even ws.
    if (!entry || registry::refuse_busy(registry::address_of(self->bound.header)) < 0) return -1;
    HeldValue held(self);
    if (held.serialize(self, value) < 0 || bound::prefetch_map_slot(self, kb, key_len) < 0) return -1;
    int rc = 0;
    bool recorded = false;
    const slotwell_ex_header *written = nullptr;
    const bound::GivenKeyWrite outcome = bound::write_given_key(
        self, [&] { return store_in_dict(self, entry.get(), value); },
        [&](slotwell_ex_header *map) {
            written = map;
            // The other views read the new address during the write, so the map's record keeps
            // the object from the write's own event on.
            registry::ObjectStore store(map, kb, key_len, stores_addresses(self) ? value : nullptr);
            recorded = store.ok();
            if (recorded)
                rc = vorda::slotwell_ex_set(map, kb, key_len, held.bytes, held.len, self->bound.seq_id);
            held.release();
        },
        fill_from_map, msg::MAP_SYNC_CONTEXT);
    switch (outcome) {
        case bound::GivenKeyWrite::UNCHANGED:
            return -1;
        case bound::GivenKeyWrite::FAILED:
            held.restore_field();
            return resync_and_raise(self, entry.get(), kb, key_len);
        case bound::GivenKeyWrite::WRITTEN:
            break;
    }
    if (!recorded) return resync_and_raise(self, entry.get(), kb, key_len);
    if (rc == 0) return 0;
    // The dict entry is read again from the map before the map's status is raised.
    if (resync(self, entry.get(), kb, key_len) < 0) return -1;
    return raise_write_status(self, written, key, rc, msg::SET_FAILED);
}

// The map decides: what it removed is what the pop returns. That is this view's own dict object
// when the dict held the entry the map removed (holds_stored), so a writer gets back what it
// gave, and otherwise the map's value, read just before the removal with no Python code between.
PyObject *c_pop(Self *self, PyObject *key, PyObject *default_value) {
    uint64_t key_len = 0;
    const char *kb = table_of(self)->c_serialize_key(self, key, &key_len);
    if (!kb) return nullptr;
    // No view's dict holds a key that is not UTF-8, so such a key is taken from the map alone.
    Ref entry(bound::removal_key(self, key, kb, key_len));
    if ((!entry && PyErr_Occurred()) || registry::refuse_busy(registry::address_of(self->bound.header)) < 0)
        return nullptr;
    PyObject *raw = nullptr;
    Ref from_map;
    int rc = 0;
    // Run again, the step takes what another thread's write put in the dict meanwhile.
    auto take = [&] {
        PyObject *again = nullptr;
        if (entry && PyDict_Pop(as_object(self), entry.get(), &again) < 0) return -1;
        if (again) registry::release_later(std::exchange(raw, again));
        return 0;
    };
    auto remove = [&](slotwell_ex_header *map) {
        const uint8_t *value = nullptr;
        uint64_t value_len = 0;
        rc = vorda::slotwell_ex_get_ptr(map, kb, key_len, &value, &value_len);
        if (rc != vorda::BYTEMAP_OK) return;
        // The value as the map holds it, read before the pop drops what it keeps alive.
        if (!holds_stored(self, raw, value, value_len)) {
            from_map = Ref(value_from(self, map, value, value_len));
            if (!from_map) {
                rc = ALREADY_RAISED;
                return;
            }
        }
        rc = vorda::slotwell_ex_pop(map, kb, key_len, self->bound.seq_id, nullptr, nullptr);
    };
    const bound::GivenKeyWrite outcome =
        bound::write_given_key(self, take, remove, fill_from_map, msg::MAP_SYNC_CONTEXT);
    Ref cached(raw);
    switch (outcome) {
        case bound::GivenKeyWrite::UNCHANGED:
            return nullptr;
        case bound::GivenKeyWrite::FAILED:
            // The map keeps the entry, and so the dict.
            if (entry) resync_and_raise(self, entry.get(), kb, key_len);
            return nullptr;
        case bound::GivenKeyWrite::WRITTEN:
            break;
    }
    switch (rc) {
        case vorda::BYTEMAP_OK:
            return from_map ? from_map.release() : cached.release();
        case ALREADY_RAISED:
            // The map kept an entry that this view cannot read: the dict is read again from it.
            if (entry) resync_and_raise(self, entry.get(), kb, key_len);
            return nullptr;
        case vorda::BYTEMAP_ERR_NOT_FOUND:
            if (default_value && default_value != NO_DEFAULT) return Py_NewRef(default_value);
            PyErr_SetObject(PyExc_KeyError, key);
            return nullptr;
        default: {
            slotwell_ex_header *map;
            if (registry::header_of(self->bound.header, &map) == 0)
                raise_write_status(self, map, key, rc, msg::POP_FAILED);
            return nullptr;
        }
    }
}

// setdefault with a default: the map decides who wins. A key the map holds keeps its value, which
// the call returns (this view's own object when its dict holds that very entry); a key it does not
// hold takes default, as a write of it would. The dict then holds what the map does.
PyObject *set_default(Self *self, PyObject *key, PyObject *value) {
    uint64_t key_len = 0;
    const char *kb = table_of(self)->c_serialize_key(self, key, &key_len);
    if (!kb) return nullptr;
    Ref entry(bound::entry_key(self, key, kb, key_len));
    if (!entry || registry::refuse_busy(registry::address_of(self->bound.header)) < 0) return nullptr;
    HeldValue held(self);
    if (held.serialize(self, value) < 0 || bound::prefetch_map_slot(self, kb, key_len) < 0) return nullptr;
    PyObject *raw = nullptr;
    Ref from_map;
    int rc = 0;
    bool existed = false, recorded = true;
    const slotwell_ex_header *written = nullptr;
    auto keep = [&] {
        PyObject *found = nullptr;
        if (PyDict_SetDefaultRef(as_object(self), entry.get(), value, &found) < 0) return -1;
        registry::release_later(std::exchange(raw, found));
        return 0;
    };
    auto decide = [&](slotwell_ex_header *map) {
        written = map;
        const uint8_t *stored = nullptr;
        uint64_t stored_len = 0;
        rc = vorda::slotwell_ex_get_ptr(map, kb, key_len, &stored, &stored_len);
        if (rc == vorda::BYTEMAP_OK) {
            existed = true;
            if (!holds_stored(self, raw, stored, stored_len)) {
                from_map = Ref(value_from(self, map, stored, stored_len));
                if (!from_map) rc = ALREADY_RAISED;
            }
        } else if (rc == vorda::BYTEMAP_ERR_NOT_FOUND) {
            registry::ObjectStore store(map, kb, key_len, stores_addresses(self) ? value : nullptr);
            recorded = store.ok();
            if (recorded)
                rc = vorda::slotwell_ex_set(map, kb, key_len, held.bytes, held.len, self->bound.seq_id);
        }
        held.release();
    };
    const bound::GivenKeyWrite outcome =
        bound::write_given_key(self, keep, decide, fill_from_map, msg::MAP_SYNC_CONTEXT);
    Ref found(raw);
    switch (outcome) {
        case bound::GivenKeyWrite::UNCHANGED:
            return nullptr;
        case bound::GivenKeyWrite::FAILED:
            held.restore_field();
            resync_and_raise(self, entry.get(), kb, key_len);
            return nullptr;
        case bound::GivenKeyWrite::WRITTEN:
            break;
    }
    if (!recorded || rc == ALREADY_RAISED) {
        resync_and_raise(self, entry.get(), kb, key_len);
        return nullptr;
    }
    if (rc != vorda::BYTEMAP_OK) {
        if (resync(self, entry.get(), kb, key_len) < 0) return nullptr;
        raise_write_status(self, written, key, rc, msg::SET_FAILED);
        return nullptr;
    }
    PyObject *result = existed ? (from_map ? from_map.get() : found.get()) : value;
    // The dict held another value than the one the map decided on: it is read again from the map.
    if (found.get() != result && resync(self, entry.get(), kb, key_len) < 0) return nullptr;
    return Py_NewRef(result);
}

int c_update(Self *self, PyObject *src) {
    if (src == Py_None) {
        PyErr_Format(PyExc_AttributeError, msg::NO_ATTRIBUTE_ITEMS, "items");
        return -1;
    }
    if (!PyDict_Check(src)) {
        PyErr_Format(PyExc_TypeError, msg::CANNOT_CONVERT, "", Py_TYPE(src)->tp_name, "dict");
        return -1;
    }
    const Py_ssize_t size = PyDict_GET_SIZE(src);
    Py_ssize_t pos = 0;
    for (;;) {
        Ref key, value;
        bool more;
        Py_BEGIN_CRITICAL_SECTION(src);
        PyObject *k, *v;
        more = PyDict_Next(src, &pos, &k, &v);
        if (more) {
            key = Ref::borrow(k);
            value = Ref::borrow(v);
        }
        Py_END_CRITICAL_SECTION();
        if (PyDict_GET_SIZE(src) != size) {
            PyErr_SetString(PyExc_RuntimeError, pyrt::text::DICT_CHANGED_SIZE);
            return -1;
        }
        if (!more) return 0;
        if (table_of(self)->c_set(self, key.get(), value.get()) < 0) return -1;
    }
}

int c_clear(Self *self) { return bound::clear_map(self); }

// ---------------------------------------------------------------------------------------------
// Slot 13 and fork

template <PyTypeObject *Type>
PyObject *c_from_header(slotwell_ex_header *header, int owner) {
    return bound::wrap_header<Self>(Type, header, owner);
}

// Registered with the base class's own c_sync; filled from the map, not from this view's dict.
PyObject *fork(Self *self) {
    Ref made(bound::new_fork(self, &BoundByteMapBaseType, "_BoundByteMapBase", base_table.c_sync));
    if (!made || fill_from_map(as_view(made.get())) < 0) return nullptr;
    return made.release();
}

// ---------------------------------------------------------------------------------------------
// Type slots

PyObject *view_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *op = PyDict_Type.tp_new(type, args, kwds);
    if (!op) return nullptr;
    Self *self = as_view(op);
    self->bound = {};
    if (PyType_IsSubtype(type, &BoundByteMapExDoubleType)) {
        self->bound.table = &double_table.base;
    } else if (PyType_IsSubtype(type, &BoundByteMapType)) {
        self->bound.table = &object_table.base;
        reinterpret_cast<BoundByteMapObject *>(op)->ws_object = nullptr;
    } else if (PyType_IsSubtype(type, &BoundByteMapExType)) {
        self->bound.table = &ex_table.base;
    } else {
        self->bound.table = &base_table;
    }
    return op;
}

// Every item of an initialiser's dict converted as c_set will convert it, before anything changes.
int convert_items(Self *self, PyObject *items, size_t slot_capacity) {
    uint64_t *field = serialised_field(self);
    const uint64_t saved = field ? *field : 0;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    int rc = 0;
    while (rc == 0 && PyDict_Next(items, &pos, &key, &value)) {
        uint64_t len = 0;
        Ref k(Py_NewRef(key)), v(Py_NewRef(value));
        if (!table_of(self)->c_serialize_key(self, k.get(), &len) ||
            !table_of(self)->c_serialize_value(self, v.get(), &len)) {
            rc = -1;
        } else if (len > slot_capacity) {
            PyErr_Format(PyExc_ValueError, msg::VALUE_TOO_LARGE,
                         static_cast<unsigned long long>(slot_capacity));
            rc = -1;
        }
    }
    if (field) *field = saved;
    return rc;
}

// The common initialiser after the slot capacity is known.
int init_view(PyObject *op, PyTypeObject *defining, size_t slot_capacity, PyObject *args, PyObject *kwargs) {
    auto own = [](Self *self, size_t capacity) { return table_of(self)->_init_bound_header(self, capacity); };
    return bound::init_view<Self, &PyDict_Type>(as_view(op), defining, slot_capacity, own, convert_items,
                                                fill_from_map, args, kwargs);
}

int ex_init(PyObject *op, PyObject *args, PyObject *kwds) {
    PyObject *capacity = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    Ref rest(PyTuple_GetSlice(args, capacity ? 1 : 0, PyTuple_GET_SIZE(args)));
    Ref kwargs(kwds ? PyDict_Copy(kwds) : PyDict_New());
    if (!rest || !kwargs) return -1;
    Ref name(PyUnicode_InternFromString("slot_capacity"));
    if (!name) return -1;
    PyObject *keyword = nullptr;
    if (PyDict_Pop(kwargs.get(), name.get(), &keyword) < 0) return -1;
    Ref keyword_owned(keyword);
    if (keyword && capacity) {
        PyErr_Format(PyExc_TypeError, pyrt::text::MULTIPLE_VALUES, "__init__", name.get());
        return -1;
    }
    if (keyword) capacity = keyword;
    size_t slot_capacity = 0;
    if (capacity && size_from_int(capacity, &slot_capacity, false) < 0) return -1;
    return init_view(op, &BoundByteMapExType, slot_capacity ? slot_capacity : 8, rest.get(), kwargs.get());
}

int double_init(PyObject *op, PyObject *args, PyObject *kwds) {
    return init_view(op, &BoundByteMapExDoubleType, 8, args, kwds);
}

int object_init(PyObject *op, PyObject *args, PyObject *kwds) {
    return init_view(op, &BoundByteMapType, 8, args, kwds);
}

int view_ass_subscript(PyObject *op, PyObject *key, PyObject *value) {
    if (!value) return PyDict_Type.tp_as_mapping->mp_ass_subscript(op, key, nullptr);
    return table_of(as_view(op))->c_set(as_view(op), key, value);
}

int view_ass_item(PyObject *op, Py_ssize_t index, PyObject *value) {
    if (!value) {
        PyErr_Format(PyExc_NotImplementedError, pyrt::text::SUBSCRIPT_NOT_SUPPORTED, "deletion",
                     Py_TYPE(op)->tp_name);
        return -1;
    }
    Ref key(PyLong_FromSsize_t(index));
    return key ? table_of(as_view(op))->c_set(as_view(op), key.get(), value) : -1;
}

PyObject *view_repr(PyObject *op) {
    Ref prefix(bound::repr_prefix(op, registry::address_of(as_view(op)->bound.header)));
    Ref body(prefix ? PyDict_Type.tp_repr(op) : nullptr);
    return body ? PyUnicode_Concat(prefix.get(), body.get()) : nullptr;
}

PyObject *get_ws(PyObject *op, void *) {
    return PyFloat_FromDouble(reinterpret_cast<BoundByteMapExDoubleObject *>(op)->ws);
}

PyGetSetDef double_getset[] = {
    {"ws", get_ws, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

PyMappingMethods view_as_mapping = {.mp_ass_subscript = view_ass_subscript};
PySequenceMethods view_as_sequence = {.sq_ass_item = view_ass_item};

// ---------------------------------------------------------------------------------------------
// Python-level methods

using bound::none_or_null;

PyObject *setdefault_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    if (bound::bind_method_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    Self *self = as_view(args[0]);
    if (v[1] != NO_DEFAULT) return set_default(self, v[0], v[1]);
    // Without a default nothing is written: the dict answers, under the str a bytes key is
    // filed as (bound::entry_key).
    uint64_t len = 0;
    const char *kb = table_of(self)->c_serialize_key(self, v[0], &len);
    Ref entry(kb ? bound::entry_key(self, v[0], kb, len) : nullptr);
    if (!entry) return nullptr;
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(args[0], entry.get(), &found) != 0) return found;  // present, or an error
    bound::raise_invalid_key(v[0]);
    return nullptr;
}

PyObject *pop_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    if (bound::bind_method_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    Self *self = as_view(args[0]);
    return table_of(self)->c_pop(self, v[0], v[1]);
}

PyObject *update_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Self *self = as_view(args[0]);
    Ref items(
        bound::call_with_rest(reinterpret_cast<PyObject *>(&PyDict_Type), args + 1, nargs - 1, kwnames));
    if (!items) return nullptr;
    return none_or_null(table_of(self)->c_update(self, items.get()));
}

PyObject *sync_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    if (bound::bind_method_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    Self *self = as_view(args[0]);
    uint64_t len = 0;
    const char *kb = table_of(self)->c_serialize_key(self, v[0], &len);
    if (!kb || c_sync_key(self, v[0], kb, len) < 0) return nullptr;
    // The dict holds no entry of the empty key now, which the map refuses as every write does.
    if (len == 0) {
        bound::raise_invalid_key(v[0]);
        return nullptr;
    }
    Py_RETURN_NONE;
}

const char *const no_names[] = {nullptr};
const char *const key_names[] = {"py_key"};
const char *const key_default_names[] = {"py_key", "default"};
const char *const src_names[] = {"src"};

#define METHOD(NAME, IMPL, NAMES, COUNT, REQUIRED, KWARGS, DOC)             \
    pyrt::FunctionSpec {                                                    \
        .name = NAME, .qualname = nullptr, .doc = DOC, .impl = IMPL,        \
        .params = {NAME, NAMES, COUNT, REQUIRED, KWARGS}, .is_method = true \
    }

const pyrt::FunctionSpec setdefault_spec =
    METHOD("setdefault", setdefault_impl, key_default_names, 2, 1, nullptr,
           "_BoundByteMapBase.setdefault(self, py_key, default=NO_DEFAULT)");
const pyrt::FunctionSpec pop_spec = METHOD("pop", pop_impl, key_default_names, 2, 1, nullptr,
                                           "_BoundByteMapBase.pop(self, py_key, default=NO_DEFAULT)");
const pyrt::FunctionSpec update_spec = {.name = "update",
                                        .qualname = nullptr,
                                        .doc = "_BoundByteMapBase.update(self, *args, **kwargs)",
                                        .impl = update_impl,
                                        .params = {"update", no_names, 0, 0, "kwargs", "args"},
                                        .is_method = true};
const pyrt::FunctionSpec clear_spec =
    METHOD("clear", bound::clear_method<Self>, no_names, 0, 0, nullptr, "_BoundByteMapBase.clear(self)");
const pyrt::FunctionSpec sync_spec =
    METHOD("sync", sync_impl, key_names, 1, 1, nullptr, "_BoundByteMapBase.sync(self, py_key)");
const pyrt::FunctionSpec fork_spec =
    METHOD("fork", (bound::fork_method<Self, fork>), no_names, 0, 0, nullptr, "_BoundByteMapBase.fork(self)");
const pyrt::FunctionSpec rebind_spec = METHOD("rebind", (bound::rebind_method<Self, false>), src_names, 1, 1,
                                              nullptr, "_BoundByteMapBase.rebind(self, src)");

#undef METHOD

// ---------------------------------------------------------------------------------------------
// Readying

void fill_sub_table(BoundByteMapSubTable &t, PyObject *(*from_header)(slotwell_ex_header *, int)) {
    t.base = base_table;
    t.c_from_header = from_header;
}

// The description every dict view shares, with what differs from class to class; `signature`
// is the constructor's parameter list.
int ready_view_type(PyObject *module, PyTypeObject &t, const char *full_name, PyTypeObject *base,
                    Py_ssize_t size, const char *doc, initproc init, void *table, const char *signature,
                    PyGetSetDef *getset = nullptr) {
    if (pyrt::ready_class(module, {.type = &t,
                                   .name = full_name,
                                   .basicsize = size,
                                   .dealloc = bound::dealloc_view<Self, &PyDict_Type>,
                                   .repr = view_repr,
                                   .as_sequence = &view_as_sequence,
                                   .as_mapping = &view_as_mapping,
                                   .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                   .doc = doc,
                                   .traverse = bound::traverse_view<Self, &PyDict_Type>,
                                   .clear = bound::clear_view<Self, &PyDict_Type>,
                                   .getset = getset,
                                   .base = base,
                                   .init = init,
                                   .new_ = view_new,
                                   .table = table}) < 0)
        return -1;
    return pyrt::set_class_signature(&t, signature);
}

int ready_base(PyObject *module) {
    base_table = {
        .c_sync = c_sync,
        ._init_bound_header = init_bound_header,
        .c_serialize_value = serialize_bytes,
        .c_deserialize_value = deserialize_bytes,
        .c_sync_key = c_sync_key,
        .c_set = c_set,
        .c_pop = c_pop,
        .c_update = c_update,
        .c_clear = c_clear,
    };
    bound::set_shared_slots<Self, fill_from_map, probe_map>(base_table);
    return ready_view_type(module, BoundByteMapBaseType, "vorda.bytemap.slotwell._BoundByteMapBase",
                           &PyDict_Type, sizeof(BoundByteMapBaseObject), nullptr, nullptr, &base_table,
                           "*args, **kwargs");
}

int ready_ex(PyObject *module) {
    fill_sub_table(ex_table, c_from_header<&BoundByteMapExType>);
    return ready_view_type(module, BoundByteMapExType, "vorda.bytemap.slotwell.BoundByteMapEx",
                           &BoundByteMapBaseType, sizeof(BoundByteMapBaseObject),
                           "BoundByteMapEx(size_t slot_capacity=0, *args, **kwargs)", ex_init, &ex_table,
                           "slot_capacity=0, *args, **kwargs");
}

int ready_double(PyObject *module) {
    fill_sub_table(double_table, c_from_header<&BoundByteMapExDoubleType>);
    double_table.base.c_serialize_value = serialize_double;
    double_table.base.c_deserialize_value = deserialize_double;
    return ready_view_type(module, BoundByteMapExDoubleType, "vorda.bytemap.slotwell.BoundByteMapExDouble",
                           &BoundByteMapBaseType, sizeof(BoundByteMapExDoubleObject),
                           "BoundByteMapExDouble(*args, **kwargs)", double_init, &double_table,
                           "*args, **kwargs", double_getset);
}

int ready_object(PyObject *module) {
    fill_sub_table(object_table, c_from_header<&BoundByteMapType>);
    object_table.base.c_serialize_value = serialize_object;
    object_table.base.c_deserialize_value = deserialize_object;
    return ready_view_type(module, BoundByteMapType, "vorda.bytemap.slotwell.BoundByteMap",
                           &BoundByteMapBaseType, sizeof(BoundByteMapObject), "BoundByteMap(*args, **kwargs)",
                           object_init, &object_table, "*args, **kwargs");
}

int add_base_methods(PyObject *) {
    Ref no_default(PyTuple_Pack(1, NO_DEFAULT));
    if (!no_default) return -1;
    PyTypeObject *t = &BoundByteMapBaseType;
    if (pyrt::add_method(t, &setdefault_spec, no_default.get()) < 0 ||
        pyrt::add_method(t, &pop_spec, no_default.get()) < 0 || pyrt::add_method(t, &update_spec) < 0 ||
        pyrt::add_method(t, &clear_spec) < 0 || pyrt::add_method(t, &sync_spec) < 0 ||
        pyrt::add_method(t, &fork_spec) < 0 || pyrt::add_method(t, &rebind_spec) < 0)
        return -1;
    return 0;
}

}  // namespace

ClassSteps bound_byte_map_base_steps() { return {ready_base, add_base_methods}; }
ClassSteps bound_byte_map_ex_steps() { return {ready_ex, nullptr}; }
ClassSteps bound_byte_map_ex_double_steps() { return {ready_double, nullptr}; }
ClassSteps bound_byte_map_steps() { return {ready_object, nullptr}; }
}  // namespace slotwell
