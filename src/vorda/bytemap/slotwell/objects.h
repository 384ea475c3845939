// The object structures and native method tables of the ten classes of vorda.bytemap.slotwell,
// as other modules bind them: a type import checks an object size against these structures and
// takes the class's table in this slot order. Nothing here depends on how the classes work.
//
//     _ByteMapBase, ByteMapEx, ByteMapExDouble    ByteMapBaseObject (64 bytes)
//     ByteMap                                     ByteMapObject (64 bytes)
//     _BoundByteMapBase, BoundByteMapEx           BoundByteMapBaseObject (104 bytes)
//     BoundByteMapExDouble                        BoundByteMapExDoubleObject (112 bytes)
//     BoundByteMap                                BoundByteMapObject (112 bytes)
//     BoundByteSet                                BoundByteSetObject (256 bytes)
//     ByteMapPerformanceTestToolkit               ByteMapPerformanceTestToolkitObject (120 bytes)
//
// The sizes are those of the free-threaded 64-bit build.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "vorda/bytemap/core/bytemap.h"

#include <cstddef>
#include <cstdint>

namespace slotwell {

namespace registry {
struct FieldAccess;
}

// The map an object wraps or follows, as the object's field holds it. A forked child may have
// inherited the map in memory it could not copy, where any read faults, so the field does not
// hand out the address: a member gets the map through registry::header_of, which refuses such a
// map, and so no member, however new, reads it unasked. What needs nothing of the map's memory
// (whether the object is bound, whether it is this map) the field answers itself.
class MapField {
  public:
    MapField &operator=(vorda::slotwell_ex_header *map) {
        map_ = map;
        return *this;
    }
    explicit operator bool() const { return map_ != nullptr; }
    bool operator==(const vorda::slotwell_ex_header *map) const { return map_ == map; }
    bool operator==(const MapField &other) const { return map_ == other.map_; }

  private:
    friend struct registry::FieldAccess;
    vorda::slotwell_ex_header *map_;
};

// ---------------------------------------------------------------------------------------------
// The plain maps

struct ByteMapBaseObject;

// _ByteMapBase's native method table; every plain map's table begins with these slots.
// Callers detect the failure of slots 0 and 2 by the error indicator.
struct ByteMapBaseTable {
    void (*_init_header)(ByteMapBaseObject *self, size_t slot_capacity, size_t init_capacity);
    void (*c_clear)(ByteMapBaseObject *self);
    void (*c_rehash)(ByteMapBaseObject *self, size_t new_capacity);
};

struct ByteMapBaseObject {
    PyObject_HEAD
    ByteMapBaseTable *table;  // the class's table (a subclass's starts with these slots)
    MapField header;          // NULL: unbound
    int owns_header;          // 1: released with the object
    uint64_t seq_id;          // origin of this object's changes; 0 until it gets a map
};

// ByteMapEx and ByteMapExDouble add no field; their methods take the base struct.
struct ByteMapExTable {
    ByteMapBaseTable base;
    // Static: a new ByteMapEx (exactly) on header; NULL gives an unbound one.
    PyObject *(*c_from_header)(vorda::slotwell_ex_header *header, int owner);
    // Static: the str's cached UTF-8 bytes / the bytes' data; NULL with an exception.
    const char *(*c_key_to_string)(PyObject *key, Py_ssize_t *length);
    const char *(*c_value_to_string)(PyObject *value, Py_ssize_t *length);
    PyObject *(*c_get)(ByteMapBaseObject *self, PyObject *key);
    void (*c_set)(ByteMapBaseObject *self, PyObject *key, PyObject *value);
    PyObject *(*c_set_default)(ByteMapBaseObject *self, PyObject *key, PyObject *value);
    PyObject *(*c_pop)(ByteMapBaseObject *self, PyObject *key);
    int (*c_contains)(ByteMapBaseObject *self, PyObject *key);  // 0 with an exception on failure
};

// Slots 3 to 6 return 0.0 with an exception on failure: callers test the error indicator.
struct ByteMapExDoubleTable {
    ByteMapBaseTable base;
    double (*c_get_double)(ByteMapBaseObject *self, PyObject *key);
    void (*c_set_double)(ByteMapBaseObject *self, PyObject *key, double value);
    double (*c_set_default_double)(ByteMapBaseObject *self, PyObject *key, double value);
    double (*c_pop_double)(ByteMapBaseObject *self, PyObject *key);
};

#ifdef Py_GIL_DISABLED
static_assert(sizeof(ByteMapBaseObject) == 64);
#endif

}  // namespace slotwell

struct ByteMapObject {
    slotwell::ByteMapBaseObject base;
};

// Slots 4 to 16 report failure only as a pending exception: the getters, c_contains_* and hash
// then return 0, the setters and c_pop_* return nothing. hash calls a Python subclass's method of
// that name when it overrides this class's.
struct ByteMapTable {
    slotwell::ByteMapBaseTable base;  // _ByteMapBase's slots, copied unchanged
    PyObject *(*c_from_header)(vorda::slotwell_ex_header *header, int owner);
    void *(*c_get_ptr)(ByteMapObject *self, const char *key);
    uintptr_t (*c_get_bytes)(ByteMapObject *self, PyObject *key);
    uintptr_t (*c_get_str)(ByteMapObject *self, PyObject *key);
    void (*c_set_ptr)(ByteMapObject *self, const char *key, void *value);
    void (*c_set_bytes)(ByteMapObject *self, PyObject *key, uintptr_t value);
    void (*c_set_str)(ByteMapObject *self, PyObject *key, uintptr_t value);
    void (*c_pop_ptr)(ByteMapObject *self, const char *key, void *out);
    void (*c_pop_bytes)(ByteMapObject *self, PyObject *key, void *out);
    void (*c_pop_str)(ByteMapObject *self, PyObject *key, void *out);
    int (*c_contains_ptr)(ByteMapObject *self, const char *key);
    int (*c_contains_bytes)(ByteMapObject *self, PyObject *key);
    int (*c_contains_str)(ByteMapObject *self, PyObject *key);
    uint64_t (*hash)(ByteMapObject *self, PyObject *key);
};

static_assert(sizeof(ByteMapObject) == sizeof(slotwell::ByteMapBaseObject));

namespace slotwell {

// ---------------------------------------------------------------------------------------------
// The bound views

struct BoundByteMapBaseObject;
struct BoundByteSetObject;

// Native method table of _BoundByteMapBase, in slot order; BoundByteMapEx copies it,
// BoundByteMapExDouble and BoundByteMap replace slots 6 and 7, and all three append slot 13.
struct BoundByteMapTable {
    vorda::slotwell_ex_callback c_sync;                                                                  // 0
    int (*_init_bound_header)(BoundByteMapBaseObject *self, size_t slot_capacity);                       // 1
    int (*c_bind)(BoundByteMapBaseObject *self, vorda::slotwell_ex_header *header);                      // 2
    int (*c_rebind)(BoundByteMapBaseObject *self, vorda::slotwell_ex_header *header);                    // 3
    const char *(*c_serialize_key)(BoundByteMapBaseObject *self, PyObject *key, uint64_t *len);          // 4
    PyObject *(*c_deserialize_key)(BoundByteMapBaseObject *self, const char *key, uint64_t len);         // 5
    const uint8_t *(*c_serialize_value)(BoundByteMapBaseObject *self, PyObject *value, uint64_t *len);   // 6
    PyObject *(*c_deserialize_value)(BoundByteMapBaseObject *self, const uint8_t *value, uint64_t len);  // 7
    int (*c_sync_key)(BoundByteMapBaseObject *self, PyObject *key, const char *bytes, uint64_t len);     // 8
    int (*c_set)(BoundByteMapBaseObject *self, PyObject *key, PyObject *value);                          // 9
    PyObject *(*c_pop)(BoundByteMapBaseObject *self, PyObject *key, PyObject *default_value);            // 10
    int (*c_update)(BoundByteMapBaseObject *self, PyObject *src);                                        // 11
    int (*c_clear)(BoundByteMapBaseObject *self);                                                        // 12
};

struct BoundByteMapSubTable {
    BoundByteMapTable base;
    // Static: a new follower view of exactly this class on header; owner 1 makes it the owner.
    PyObject *(*c_from_header)(vorda::slotwell_ex_header *header, int owner);  // 13
};

// Fields shared by the dict and the set views, after the container part.
//   unbound:  header NULL, callback_handle NULL, owns_header 0
//   owner:    header set, callback_handle in header->callbacks, owns_header 1
//   follower: header set, callback_handle in header->callbacks, owns_header 0
template <class Table>
struct BoundFields {
    Table *table;
    MapField header;
    int owns_header;
    uint64_t seq_id;  // origin of this view's writes
    vorda::callback_node *callback_handle;
};

struct BoundByteMapBaseObject {
    PyDictObject dict;
    BoundFields<BoundByteMapTable> bound;
};

struct BoundByteMapExDoubleObject {
    BoundByteMapBaseObject base;
    double ws;  // the double of the last serialised value
};

struct BoundByteMapObject {
    BoundByteMapBaseObject base;
    PyObject *ws_object;  // the last serialised value; no reference held
};

struct BoundByteSetTable {
    PyObject *(*c_from_header)(vorda::slotwell_ex_header *header, int owner);                 // 0
    vorda::slotwell_ex_callback c_sync;                                                       // 1
    int (*c_bind)(BoundByteSetObject *self, vorda::slotwell_ex_header *header);               // 2
    int (*c_rebind)(BoundByteSetObject *self, vorda::slotwell_ex_header *header);             // 3
    const char *(*c_serialize_key)(BoundByteSetObject *self, PyObject *key, uint64_t *len);   // 4
    PyObject *(*c_deserialize_key)(BoundByteSetObject *self, const char *key, uint64_t len);  // 5
    int (*c_sync_key)(BoundByteSetObject *self, PyObject *key, const char *bytes, uint64_t len,
                      int add);                                       // 6
    int (*c_add)(BoundByteSetObject *self, PyObject *key);            // 7
    PyObject *(*c_discard)(BoundByteSetObject *self, PyObject *key);  // 8
    int (*c_update)(BoundByteSetObject *self, PyObject *iterable);    // 9
    int (*c_clear)(BoundByteSetObject *self);                         // 10
};

struct BoundByteSetObject {
    PySetObject set;
    BoundFields<BoundByteSetTable> bound;
};

#ifdef Py_GIL_DISABLED
static_assert(sizeof(BoundByteMapBaseObject) == 104);
static_assert(sizeof(BoundByteMapExDoubleObject) == 112);
static_assert(sizeof(BoundByteMapObject) == 112);
static_assert(sizeof(BoundByteSetObject) == 256);
#endif

}  // namespace slotwell

// ---------------------------------------------------------------------------------------------
// The benchmark

struct ByteMapPerformanceTestToolkitObject;

// Slots 0 to 3 are the class's own steps. Slots 4 to 8 take `dispatch`: when set, a Python
// subclass's method of the same name runs in place of the native body. Every slot reports failure
// only as a pending exception, which the caller tests after each call.
struct ByteMapPerformanceTestToolkitTable {
    void (*c_gen_keys)(ByteMapPerformanceTestToolkitObject *self);
    void (*c_gen_payloads)(ByteMapPerformanceTestToolkitObject *self);
    void (*c_prepare_py_map)(ByteMapPerformanceTestToolkitObject *self);
    void (*c_prepare_c_map)(ByteMapPerformanceTestToolkitObject *self);
    double (*c_map_set_routine)(ByteMapPerformanceTestToolkitObject *self, int dispatch);
    double (*py_map_set_routine)(ByteMapPerformanceTestToolkitObject *self, int dispatch);
    double (*c_map_get_routine)(ByteMapPerformanceTestToolkitObject *self, int dispatch);
    double (*py_map_get_routine)(ByteMapPerformanceTestToolkitObject *self, int dispatch);
    PyObject *(*run_test)(ByteMapPerformanceTestToolkitObject *self, int dispatch);  // dict or None
};

struct ByteMapPerformanceTestToolkitObject {
    PyObject_HEAD
    ByteMapPerformanceTestToolkitTable *table;
    // Entry i holds the address of payload i and one reference to it, so the word stays the
    // address of a live object whatever callers do to py_payloads.
    uint64_t *c_payloads;
    // Entry i points at the text of key i's bytes object and holds one reference to that object.
    const char **c_keys;
    size_t n_iters;
    size_t n_payloads;
    PyObject *py_keys;      // list
    PyObject *py_payloads;  // list
    slotwell::MapField c_map;
    PyObject *py_map;  // dict
    uint64_t c_checksum;
    uint64_t py_checksum;
};

#ifdef Py_GIL_DISABLED
static_assert(sizeof(ByteMapPerformanceTestToolkitObject) == 120);
#endif
