// The plain maps of vorda.bytemap.slotwell and what their families share.
//
//     class _ByteMapBase:                       # wraps at most one byte map through its header
//         len(m), size, occupied, capacity, salt, slot_capacity   # 0 when unbound
//         def clear(self): self.c_clear()       # through the object's own native table
//
//     class ByteMapEx(_ByteMapBase):            # str -> bytes of at most slot_capacity bytes
//         def __init__(self, slot_capacity, init_capacity=64): self._init_header(...)
//         get, set, setdefault, pop, contains, keys, values, items, __iter__ (= keys),
//         fork, __copy__, __deepcopy__, as_dict, m[k], m[k] = v, k in m, repr(m)
//
// An instance is in one of three states:
//
//     unbound     header NULL
//     owning      header set, owns_header 1   _init_header, __copy__, c_from_header(h, 1)
//     borrowing   header set, owns_header 0   fork, c_from_header(h, 0)
//
// A borrower follows the map it borrows: it registers a callback node on the map, and the
// destroy event (sent when the owner frees the map) turns it unbound. So a fork that outlives
// its owner reads as an unbound object, never a freed map. The node is process-local and goes
// when the borrower is released or when the map is freed.
//
// Generators over a map (entry_generator, a pyrt native generator underneath, pyrt.h) walk the
// insertion list from the entry they yielded last. They register a node too, because a rebuilt
// table (growth or a rebuild at the same capacity, c_rehash), a freed map or a pop of the entry
// yielded last leaves nothing to follow from: they then raise RuntimeError "<class> changed size
// during iteration" at their next step, rather than pass over keys that stayed in the map. The
// rest is safe to iterate across: an overwrite is seen, an insert without a rebuild is yielded at
// the end, a pop of another entry is stepped over, and a clear ends the walk.
//
// The callback nodes and the release of owned maps go through the registry (registry.h:
// register_view, unregister_view, release_map), which never frees what the core may still be
// walking. For the same reason every change of a map goes through
// write_map, as the views' own writes do: Python code that runs inside a view's callback (a
// key's comparison, the unraisable hook) may hold a plain map of the map being notified, and a
// change made then would pull the table and the key copies from under the core's walk.
#pragma once

#include "vorda/bytemap/slotwell/registry.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace slotwell {

extern PyTypeObject ByteMapBaseType;
extern PyTypeObject ByteMapExType;
extern ByteMapBaseTable byte_map_base_table;
extern ByteMapExTable byte_map_ex_table;

// What the exec step does for _ByteMapBase, ByteMapEx and ByteMapExDouble (module_state.h).
ClassSteps byte_map_base_steps();
ClassSteps byte_map_ex_steps();
ClassSteps byte_map_ex_double_steps();

inline ByteMapBaseObject *as_map(PyObject *op) { return reinterpret_cast<ByteMapBaseObject *>(op); }
inline PyObject *as_object(ByteMapBaseObject *m) { return reinterpret_cast<PyObject *>(m); }

// Every text the plain maps show to Python code. ByteMapExDouble uses the same ones.
namespace plain_messages {
using namespace shared_text;
inline constexpr char ALLOCATION_FAILED[] = "Failed to allocate memory for <%U>.";
inline constexpr char UNINITIALIZED[] = "Uninitialized bytemap table";
inline constexpr char INVALID_KEY[] = "Invalid key %U";
inline constexpr char FAILED_WITH_CODE[] = "%s failed with err code: %d";
inline constexpr char POP_BUFFER[] = "Failed to allocate the pop buffer";
inline constexpr char CLONE_FAILED[] = "Failed to clone %s";
inline constexpr char REPR[] = "<%U 0x%s>(size=%llu, slot_capacity=%llu, occupied=%llu, capacity=%llu)";
inline constexpr char CHANGED_DURING_ITERATION[] = "%U changed size during iteration";
}  // namespace plain_messages

// ---------------------------------------------------------------------------------------------
// Objects and their maps

// A new instance of type (zero-filled) with its table set: unbound, owns_header 0, seq_id 0.
PyObject *alloc_map(PyTypeObject *type, ByteMapBaseTable *table);

// tp_new of a plain map class: alloc_map with Table, arguments ignored. Python subclasses
// inherit it, so their instances carry the table of the class they derive from.
template <auto *Table>
PyObject *map_new(PyTypeObject *type, PyObject *, PyObject *) {
    return alloc_map(type, reinterpret_cast<ByteMapBaseTable *>(Table));
}

// A new object of exactly `type` on header (NULL: unbound) with its own seq_id. owner 0 with a
// header makes a borrower that follows the map's destroy event. NULL with an exception.
PyObject *wrap_header(PyTypeObject *type, ByteMapBaseTable *table, vorda::slotwell_ex_header *header,
                      int owner);

// __copy__: a clone of self's map in the current default schematic, wrapped as an owner of
// `type`; MemoryError "Failed to clone <class_text>" when unbound or when the clone fails.
PyObject *copy_map(ByteMapBaseObject *self, PyTypeObject *type, ByteMapBaseTable *table,
                   const char *class_text);

// Freeing an owned map is a change of it: -1 with write_map's RuntimeError when self owns a map
// whose callbacks run, else 0. _init_header refuses so; callers that act on its outcome ask first.
int refuse_release(const ByteMapBaseObject *self);

// Lets go of self's map: frees it when owned (views get CLEAR then DESTROY), else stops
// following it. header is NULL afterwards; owns_header and seq_id stay.
void release_map(ByteMapBaseObject *self);

// The one deallocator of the plain map classes (finalizer, pending exception kept, owned map
// freed with the object held alive while the views' callbacks run).
void map_dealloc(PyObject *op);

// The text of type(self).__name__ as format(name, "") gives it. New reference.
PyObject *class_name(PyObject *self);

// Readies one class from its description with what every plain map class shares added: the
// collector's view of the objects kept for an owner's map.
int ready_map_class(PyObject *module, pyrt::ClassSpec spec);

// ---------------------------------------------------------------------------------------------
// Keys, lookups and status codes (the str-keyed families: ByteMapEx, ByteMapExDouble)

// The exact-str check of a `key` parameter (None passes, to fail the conversion later).
int check_key(PyObject *key);

// The read of the str-keyed families: converts key (exact check NOT included), then ValueError
// "Uninitialized bytemap table" without a map or table, TypeError "Invalid key <key>" for the
// empty key. 1 with *entry set when present, 0 when absent, -1 with an exception.
int lookup(ByteMapBaseObject *self, PyObject *key, const vorda::slotwell_ex_entry **entry);

// A non-zero status of a core write as the str-keyed families raise it: -1 ValueError
// "Uninitialized bytemap table", -2 TypeError "Invalid key <key>", -3 ValueError "Value exceeds
// slot capacity of N bytes", -4 KeyError(key), -5 MemoryError "Mapping is full", -7 MemoryError
// "Out of memory" (with the OSError of errno for its cause), ALREADY_RAISED nothing more, else
// RuntimeError "<routine> failed with err code: N".
void raise_write_status(int status, const char *routine, const ByteMapBaseObject *self, PyObject *key);

// ---------------------------------------------------------------------------------------------
// Shared slots

// Sequence item slot: m[i] as the class's mapping subscript of int(i).
PyObject *sequence_item(PyObject *self, Py_ssize_t i);
// Sequence assignment slot: through the mapping assignment of int(i) (deletion included).
int sequence_ass_item(PyObject *self, Py_ssize_t i, PyObject *value);
// NotImplementedError "Subscript deletion not supported by <tp_name>"; returns -1.
int refuse_deletion(PyObject *self);
// The length slot: the header's size, 0 when unbound.
Py_ssize_t map_length(PyObject *self);
// repr: "<name 0x..>(size=.., slot_capacity=.., occupied=.., capacity=..)" or "<name Unbound>".
PyObject *map_repr(PyObject *self);

// ---------------------------------------------------------------------------------------------
// Generators and dict views of the insertion list

// Turns one live entry into a Python object (a key, a value, an item). New reference or NULL.
using EntryYield = PyObject *(*)(const vorda::slotwell_ex_entry *entry);

// The steps every entry generator shares (its walk and its callback node).
PyObject *entry_generator_step(pyrt::GeneratorObject *gen);
void entry_generator_release(pyrt::GeneratorObject *gen);

struct EntryGeneratorSpec {
    pyrt::GeneratorSpec generator;  // first: a generator's spec pointer is this struct's address
    EntryYield yield;
};

// A generator spec for a method: constexpr EntryGeneratorSpec keys_spec =
//     entry_generator("keys", "ByteMapExDouble.keys", yield_key_str);
constexpr EntryGeneratorSpec entry_generator(const char *name, const char *qualname, EntryYield yield) {
    return {{name, qualname, entry_generator_step, entry_generator_release}, yield};
}

// A new generator over the map of `map` (a plain map object, kept alive by the generator).
PyObject *new_entry_generator(PyObject *map, const EntryGeneratorSpec *spec);

PyObject *yield_key_str(const vorda::slotwell_ex_entry *entry);  // strict UTF-8 decode
PyObject *yield_key_bytes(const vorda::slotwell_ex_entry *entry);
PyObject *yield_value_bytes(const vorda::slotwell_ex_entry *entry);  // value_len bytes

// The value of entry as a lookup's result for the map object self: value_len bytes. The result
// the calling thread last made for self is filled again and handed out when nothing but this
// thread's note of it holds it any more (its reference count is 1, so no caller kept it), as
// CPython's dict iterators reuse their result tuple; its cached hash is reset. Making a bytes
// object costs about as much as a lookup. Under the free-threaded build a count of 1 does not
// prove that no other thread holds the object, so there every result is new.
PyObject *lookup_result_bytes(const ByteMapBaseObject *self, const vorda::slotwell_ex_entry *entry);

// {key(entry): value(entry)} in insertion order; {} when unbound.
PyObject *entries_to_dict(ByteMapBaseObject *self, EntryYield key, EntryYield value);

// ---------------------------------------------------------------------------------------------
// The Python-level methods and slots that every plain map class defines alike

// The spec of a method of the class named CLASS (a string literal, so that the qualname is
// "CLASS.NAME" at compile time).
#define PLAIN_MAP_METHOD(CLASS, NAME, IMPL, NAMES, COUNT, REQUIRED, DOC)     \
    pyrt::FunctionSpec {                                                     \
        .name = NAME, .qualname = CLASS "." NAME, .doc = DOC, .impl = IMPL,  \
        .params = {NAME, NAMES, COUNT, REQUIRED, nullptr}, .is_method = true \
    }

// The parameter names the methods of the plain maps take.
namespace plain_params {
inline constexpr const char *NONE[] = {nullptr};
inline constexpr const char *KEY[] = {"key"};
inline constexpr const char *KEY_DEFAULT[] = {"key", "default"};
inline constexpr const char *KEY_VALUE[] = {"key", "value"};
inline constexpr const char *MEMO[] = {"memo"};
}  // namespace plain_params

// keys(), values(), items() and the like: a new generator of Spec over self's map.
template <const EntryGeneratorSpec *Spec>
PyObject *generator_method(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (pyrt::bind_function_args(func, args, nargs, kwnames, nullptr) < 0) return nullptr;
    return new_entry_generator(args[0], Spec);
}

// fork(): what FromHeader makes of self's map as a borrower.
template <PyObject *(*FromHeader)(vorda::slotwell_ex_header *header, int owner)>
PyObject *fork_method(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    vorda::slotwell_ex_header *map;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, nullptr) < 0 ||
        registry::header_of(as_map(args[0])->header, &map) < 0)
        return nullptr;
    return FromHeader(map, 0);
}

// __copy__(): copy_map of self into a new owner of Type with Table (see copy_map).
template <PyTypeObject *Type, auto *Table, const char *ClassText>
PyObject *copy_method(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (pyrt::bind_function_args(func, args, nargs, kwnames, nullptr) < 0) return nullptr;
    return copy_map(as_map(args[0]), Type, reinterpret_cast<ByteMapBaseTable *>(Table), ClassText);
}

// "__copy__", interned once for deepcopy_method; 0, or -1 with an exception.
int intern_copy_name();

// __deepcopy__(memo): self.__copy__(), looked up on the object, so that a Python subclass's own
// __copy__ serves both. The memo is bound only to be checked. @pre intern_copy_name() succeeded.
PyObject *deepcopy_method(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// A method whose one optional parameter defaults to value.
struct MethodDefault {
    const pyrt::FunctionSpec *spec;
    PyObject *value;
};

// Adds the methods of `defaulted`, each with its default, then those of `plain`, in that order.
// 0, or -1 with an exception.
int add_methods(PyTypeObject *type, std::initializer_list<MethodDefault> defaulted,
                std::span<const pyrt::FunctionSpec> plain);

// ---------------------------------------------------------------------------------------------
// What the str-keyed families (ByteMapEx, ByteMapExDouble) share but for the form of a value

// An item of items(): (the key as str, Value(entry)).
template <EntryYield Value>
PyObject *yield_str_item(const vorda::slotwell_ex_entry *e) {
    pyrt::Ref key(yield_key_str(e));
    pyrt::Ref value(key ? Value(e) : nullptr);
    return value ? PyTuple_Pack(2, key.get(), value.get()) : nullptr;
}

// The as_dict property: str keys to Value of each entry.
template <EntryYield Value>
PyObject *get_str_keyed_dict(PyObject *self, void *) {
    return entries_to_dict(as_map(self), yield_key_str, Value);
}

template <EntryYield Value>
inline PyGetSetDef str_keyed_getset[] = {
    {"as_dict", get_str_keyed_dict<Value>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

// m[k] = v through Set (0, or -1 with an exception); del m[k] is refused.
template <int (*Set)(PyObject *self, PyObject *key, PyObject *value)>
int assign_or_refuse_deletion(PyObject *self, PyObject *key, PyObject *value) {
    return value ? Set(self, key, value) : refuse_deletion(self);
}

template <int (*Contains)(PyObject *self, PyObject *key)>
inline PySequenceMethods str_keyed_sequence = {
    .sq_length = map_length,
    .sq_item = sequence_item,
    .sq_ass_item = sequence_ass_item,
    .sq_contains = Contains,
};

template <binaryfunc Subscript, int (*Set)(PyObject *self, PyObject *key, PyObject *value)>
inline PyMappingMethods str_keyed_mapping = {
    .mp_length = map_length,
    .mp_subscript = Subscript,
    .mp_ass_subscript = assign_or_refuse_deletion<Set>,
};

// The description of a str-keyed class, with what it has in common with the other filled in: the
// base's object and its deallocation, the shared repr, subclassing, m[k] through Subscript and Set
// (0, or -1 with an exception), k in m through Contains (1, 0, or -1 with an exception), as_dict
// through Value.
template <binaryfunc Subscript, int (*Set)(PyObject *self, PyObject *key, PyObject *value),
          int (*Contains)(PyObject *self, PyObject *key), EntryYield Value>
pyrt::ClassSpec str_keyed_class(pyrt::ClassSpec spec) {
    spec.basicsize = sizeof(ByteMapBaseObject);
    spec.dealloc = map_dealloc;
    spec.repr = map_repr;
    spec.as_sequence = &str_keyed_sequence<Contains>;
    spec.as_mapping = &str_keyed_mapping<Subscript, Set>;
    spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    spec.getset = str_keyed_getset<Value>;
    spec.base = &ByteMapBaseType;
    return spec;
}

// set(key, value): Set, as m[key] = value does it.
template <int (*Set)(PyObject *self, PyObject *key, PyObject *value)>
PyObject *set_method(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || Set(args[0], v[0], v[1]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// contains(key): Contains (1, 0, or -1 with an exception), as key in m answers it.
template <int (*Contains)(PyObject *self, PyObject *key)>
PyObject *contains_method(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    const int present = Contains(args[0], v[0]);
    return present < 0 ? nullptr : PyBool_FromLong(present);
}

}  // namespace slotwell
