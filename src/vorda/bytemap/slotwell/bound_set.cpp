// BoundByteSet: a set view of the keys of one byte map.
//
//     s = BoundByteSet(["a", b"b"])     # owns a new map; each element is a key valued 1 (8 bytes)
//     t = s.fork()                      # follows it; t holds the elements of s as s holds them
//     t.add("c")                        # s receives "c" by callback
//     s.remove("a")                     # gone from the map, s and t; KeyError when it was absent
//
// The same scheme as the dict views (bound_views.cpp): reads are the set's own, writes go to the
// writer's set first and the map second, and the writer skips the echo of its own writes.
#include "vorda/bytemap/slotwell/bound_views.h"

using pyrt::Ref;
using vorda::slotwell_ex_header;

namespace slotwell {

PyTypeObject BoundByteSetType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

namespace msg = bound::messages;
using Self = BoundByteSetObject;

Self *as_view(PyObject *op) { return reinterpret_cast<Self *>(op); }
PyObject *as_object(Self *self) { return reinterpret_cast<PyObject *>(self); }
BoundByteSetTable *table_of(Self *self) { return self->bound.table; }

BoundByteSetTable set_table = {};

// The value every element carries in the map: the uint64 1, little-endian.
constexpr uint64_t ELEMENT_VALUE = 1;

// The map's status of an add or a discard that it did not take (discards meet no full map). A map
// of another family may hold values shorter than an element's: that is no case of its own here.
const status::Rule write_rules[] = {
    {vorda::BYTEMAP_ERR_FULL, status::Form::TEXT, &PyExc_MemoryError, msg::SET_FULL},
    {vorda::BYTEMAP_ERR_INVALID_KEY, status::Form::WITH_KEY, &PyExc_KeyError, msg::INVALID_KEY},
    {vorda::BYTEMAP_ERR_INVALID_ARGS, status::Form::TEXT, &PyExc_ValueError, msg::INVALID_ARGS,
     msg::NOTE_UNBOUND},
    {vorda::BYTEMAP_ERR_NO_MEMORY, status::Form::NAME_AND_CODE, &PyExc_RuntimeError, nullptr,
     msg::NOTE_NO_MEMORY},
    {status::ANY, status::Form::NAME_AND_CODE, &PyExc_RuntimeError, nullptr},
};

[[gnu::cold, gnu::noinline]] int raise_write_status(Self *self, PyObject *element, int rc,
                                                    const char *failure) {
    return status::raise(write_rules, rc, {as_object(self), bound::type_name, element, nullptr, failure});
}

// ---------------------------------------------------------------------------------------------
// Slots

PyObject *copy_set(PyObject *op) { return PySet_New(op); }

int fill_from_map(Self *self);

void c_sync(uint32_t event, const char *key, uint64_t key_len, const uint8_t *, uint64_t, uint64_t origin,
            void *user_data) {
    auto on_entry = [&](Self *self) {
        Ref element(table_of(self)->c_deserialize_key(self, key, key_len));
        if (!element) return -1;
        if (event == vorda::BYTEMAP_EVENT_DELETE)
            return PySet_Discard(as_object(self), element.get()) < 0 ? -1 : 0;
        return PySet_Add(as_object(self), element.get());
    };
    bound::deliver_event<Self>(user_data, event, origin, msg::SET_SYNC_CONTEXT, copy_set, PySet_Clear,
                               fill_from_map, on_entry);
}

int add_entry(Self *self, const vorda::slotwell_ex_entry *entry) {
    Ref element(table_of(self)->c_deserialize_key(self, entry->key, entry->key_len));
    return element ? PySet_Add(as_object(self), element.get()) : -1;
}

int fill_from_map(Self *self) { return bound::refill(self, copy_set, PySet_Clear, add_entry); }

// Reads every key of map as fill_from_map would, changing nothing: what a rebind asks first.
int probe_map(Self *self, const slotwell_ex_header *map) {
    for (const vorda::slotwell_ex_entry *e = map->head; e; e = e->next)
        if (!Ref(table_of(self)->c_deserialize_key(self, e->key, e->key_len))) return -1;
    return 0;
}

// Present in the map: with add, the element is put in the set. Not present, or the map cannot be
// asked (unbound, an empty key): the element leaves the set, which then holds nothing the map does
// not.
int c_sync_key(Self *self, PyObject *element, const char *bytes, uint64_t len, int add) {
    Ref entry(bound::entry_key(self, element, bytes, len));
    if (!entry) return -1;
    return bound::read_given_key(
        self,
        [&](const slotwell_ex_header *map) {
            const int rc =
                map ? vorda::slotwell_ex_contains(map, bytes, len) : vorda::BYTEMAP_ERR_INVALID_ARGS;
            if (rc == 0) return add ? PySet_Add(as_object(self), entry.get()) : 0;
            return PySet_Discard(as_object(self), entry.get()) < 0 ? -1 : 0;
        },
        fill_from_map, msg::SET_SYNC_CONTEXT);
}

// The element brought in line with the map again (add: put back when the map has it; bound::resync).
int resync(Self *self, PyObject *element, const char *kb, uint64_t len, int add) {
    return bound::resync(
        self, [&] { return table_of(self)->c_sync_key(self, element, kb, len, add); }, fill_from_map);
}

// The same before the pending exception is raised again. -1.
int resync_and_raise(Self *self, PyObject *element, const char *kb, uint64_t len, int add) {
    return bound::resync_then_raise(
        self, [&] { return table_of(self)->c_sync_key(self, element, kb, len, add); }, fill_from_map);
}

// The map decides: an element it holds already is left as it is (a map shared with a dict family
// keeps its value), else the element goes in valued 1.
int c_add(Self *self, PyObject *element) {
    uint64_t len = 0;
    const char *kb = table_of(self)->c_serialize_key(self, element, &len);
    if (!kb) return -1;
    Ref entry(bound::entry_key(self, element, kb, len));
    if (!entry || registry::refuse_busy(registry::address_of(self->bound.header)) < 0 ||
        bound::prefetch_map_slot(self, kb, len) < 0)
        return -1;
    int rc = 0;
    const bound::GivenKeyWrite outcome = bound::write_given_key(
        self, [&] { return PySet_Add(as_object(self), entry.get()); },
        [&](slotwell_ex_header *map) {
            rc = vorda::slotwell_ex_contains(map, kb, len);
            if (rc == vorda::BYTEMAP_ERR_NOT_FOUND)
                rc = vorda::slotwell_ex_set(map, kb, len, reinterpret_cast<const uint8_t *>(&ELEMENT_VALUE),
                                            sizeof ELEMENT_VALUE, self->bound.seq_id);
        },
        fill_from_map, msg::SET_SYNC_CONTEXT);
    switch (outcome) {
        case bound::GivenKeyWrite::UNCHANGED:
            return -1;
        case bound::GivenKeyWrite::FAILED:
            return resync_and_raise(self, element, kb, len, 0);
        case bound::GivenKeyWrite::WRITTEN:
            break;
    }
    if (rc == 0) return 0;
    if (resync(self, element, kb, len, 0) < 0) return -1;
    return raise_write_status(self, element, rc, msg::ADD_FAILED);
}

// The map decides: the element is returned when the map removed it, else None.
PyObject *c_discard(Self *self, PyObject *element) {
    uint64_t len = 0;
    const char *kb = table_of(self)->c_serialize_key(self, element, &len);
    if (!kb) return nullptr;
    // No view's set holds a key that is not UTF-8, so such a key is taken from the map alone.
    Ref entry(bound::removal_key(self, element, kb, len));
    if ((!entry && PyErr_Occurred()) || registry::refuse_busy(registry::address_of(self->bound.header)) < 0)
        return nullptr;
    int rc = 0;
    const bound::GivenKeyWrite outcome = bound::write_given_key(
        self,
        [&] {
            // Run again, the step also takes what another thread added meanwhile.
            return entry && PySet_Discard(as_object(self), entry.get()) < 0 ? -1 : 0;
        },
        [&](slotwell_ex_header *map) {
            rc = vorda::slotwell_ex_pop(map, kb, len, self->bound.seq_id, nullptr, nullptr);
        },
        fill_from_map, msg::SET_SYNC_CONTEXT);
    switch (outcome) {
        case bound::GivenKeyWrite::UNCHANGED:
            return nullptr;
        case bound::GivenKeyWrite::FAILED:
            // The map keeps the element, and so the set.
            if (entry) resync_and_raise(self, element, kb, len, 1);
            return nullptr;
        case bound::GivenKeyWrite::WRITTEN:
            break;
    }
    switch (rc) {
        case vorda::BYTEMAP_OK:
            return Py_NewRef(element);
        case vorda::BYTEMAP_ERR_NOT_FOUND:
            Py_RETURN_NONE;
        default:
            raise_write_status(self, element, rc, msg::DISCARD_FAILED);
            return nullptr;
    }
}

// pop: the map decides which element goes: its first, the oldest of its insertion list, taken and
// removed in one step, so two pops never hand out one element and each costs constant work
// however many went before. The element comes back as every view holds it, a str; the set then
// lets it go as the map did. An unbound view has no map to ask: it takes the first element of its
// own set, whose removal fails as every write of an unbound view does.
PyObject *pop_element(Self *self) {
    if (!self->bound.header) {
        Ref it(PyObject_GetIter(as_object(self)));
        Ref first(it ? PyIter_Next(it.get()) : nullptr);
        if (!first) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, msg::POP_EMPTY_SET);
            return nullptr;
        }
        it.reset();
        Ref result(table_of(self)->c_discard(self, first.get()));
        return result ? first.release() : nullptr;
    }
    Ref element;
    const int rc = write_map(self->bound.header, [&](slotwell_ex_header *map) {
        const vorda::slotwell_ex_entry *first = map->head;
        if (!first) return vorda::BYTEMAP_ERR_NOT_FOUND;
        element = Ref(table_of(self)->c_deserialize_key(self, first->key, first->key_len));
        if (!element) return ALREADY_RAISED;
        // The entry's own key copy names it; the map frees that copy after the DELETE event.
        return vorda::slotwell_ex_pop(map, first->key, first->key_len, self->bound.seq_id, nullptr, nullptr);
    });
    if (rc == ALREADY_RAISED) return nullptr;
    if (rc == vorda::BYTEMAP_ERR_NOT_FOUND) {
        PyErr_SetString(PyExc_KeyError, msg::POP_EMPTY_SET);
        return nullptr;
    }
    if (rc != vorda::BYTEMAP_OK) {
        raise_write_status(self, element.get(), rc, msg::DISCARD_FAILED);
        return nullptr;
    }
    uint64_t len = 0;
    const char *kb = table_of(self)->c_serialize_key(self, element.get(), &len);
    if (!kb || table_of(self)->c_sync_key(self, element.get(), kb, len, 0) < 0) return nullptr;
    return element.release();
}

int c_update(Self *self, PyObject *iterable) {
    Ref it(PyObject_GetIter(iterable));
    if (!it) return -1;
    while (Ref element = Ref(PyIter_Next(it.get()))) {
        if (table_of(self)->c_add(self, element.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

int c_clear(Self *self) { return bound::clear_map(self); }

PyObject *c_from_header(slotwell_ex_header *header, int owner) {
    return bound::wrap_header<Self>(&BoundByteSetType, header, owner);
}

// Filled from the map, as every fork and rebind is: the view's own set may hold the step of a
// write that the map never took (the key's code raised on its second run).
PyObject *fork(Self *self) {
    Ref made(bound::new_fork(self, &BoundByteSetType, "BoundByteSet", set_table.c_sync));
    if (!made || fill_from_map(as_view(made.get())) < 0) return nullptr;
    return made.release();
}

// ---------------------------------------------------------------------------------------------
// Type slots

PyObject *set_view_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    // The set's own allocation; its arguments are the initialiser's business.
    Ref no_args(PyTuple_New(0));
    PyObject *op = no_args ? PySet_Type.tp_new(type, no_args.get(), nullptr) : nullptr;
    (void)args;
    (void)kwds;
    if (!op) return nullptr;
    as_view(op)->bound = {};
    as_view(op)->bound.table = &set_table;
    return op;
}

int set_view_init(PyObject *op, PyObject *args, PyObject *kwds) {
    // As for the dict views: initialising again starts over on a new map, once every element is
    // known to be one a write takes.
    auto convert = [](Self *self, PyObject *elements, size_t) {
        Ref it(PyObject_GetIter(elements));
        if (!it) return -1;
        while (Ref element = Ref(PyIter_Next(it.get()))) {
            uint64_t len = 0;
            if (!table_of(self)->c_serialize_key(self, element.get(), &len)) return -1;
        }
        return PyErr_Occurred() ? -1 : 0;
    };
    return bound::init_view<Self, &PySet_Type>(as_view(op), &BoundByteSetType, 8, bound::own_new_map<Self>,
                                               convert, fill_from_map, args, kwds);
}

// Elements show as the text they are; an element that is not a str (a bytes element this view
// added) shows as its repr, where a plain join would fail.
PyObject *set_view_repr(PyObject *op) {
    Self *self = as_view(op);
    Ref prefix(bound::repr_prefix(op, registry::address_of(self->bound.header)));
    if (!prefix) return nullptr;
    if (!self->bound.header) return PyUnicode_FromFormat(msg::SET_REPR_NO_ELEMENTS, prefix.get());
    Ref items(PySequence_List(op));
    if (!items) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    const Py_ssize_t shown = n < 6 ? n : 5;
    Ref parts(PyList_New(shown));
    if (!parts) return nullptr;
    for (Py_ssize_t i = 0; i < shown; ++i) {
        PyObject *e = PyList_GET_ITEM(items.get(), i);
        PyObject *text = PyUnicode_Check(e) ? Py_NewRef(e) : PyObject_Repr(e);
        if (!text) return nullptr;
        PyList_SET_ITEM(parts.get(), i, text);
    }
    Ref sep(PyUnicode_FromString(msg::SET_REPR_SEPARATOR));
    Ref joined(sep ? PyUnicode_Join(sep.get(), parts.get()) : nullptr);
    if (!joined) return nullptr;
    return PyUnicode_FromFormat(n < 6 ? msg::SET_REPR : msg::SET_REPR_CUT, prefix.get(), joined.get());
}

// ---------------------------------------------------------------------------------------------
// Python-level methods

using bound::none_or_null;

PyObject *add_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    if (bound::bind_method_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    return none_or_null(table_of(as_view(args[0]))->c_add(as_view(args[0]), v[0]));
}

PyObject *discard_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    if (bound::bind_method_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    Ref result(table_of(as_view(args[0]))->c_discard(as_view(args[0]), v[0]));
    return result ? Py_NewRef(Py_None) : nullptr;
}

PyObject *remove_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    if (bound::bind_method_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    Ref result(table_of(as_view(args[0]))->c_discard(as_view(args[0]), v[0]));
    if (!result) return nullptr;
    if (result.get() == Py_None) {
        PyErr_SetObject(PyExc_KeyError, v[0]);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *pop_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    if (bound::bind_method_args(func, args, nargs, kwnames, v) < 0) return nullptr;
    return pop_element(as_view(args[0]));
}

PyObject *update_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_Format(PyExc_TypeError, pyrt::text::UNEXPECTED_KEYWORD, "update", PyTuple_GET_ITEM(kwnames, 0));
        return nullptr;
    }
    Self *self = as_view(args[0]);
    Ref elements(
        bound::call_with_rest(reinterpret_cast<PyObject *>(&PySet_Type), args + 1, nargs - 1, nullptr));
    if (!elements) return nullptr;
    return none_or_null(table_of(self)->c_update(self, elements.get()));
}

const char *const no_names[] = {nullptr};
const char *const key_names[] = {"py_key"};
const char *const src_names[] = {"src"};

#define METHOD(NAME, IMPL, NAMES, COUNT, DOC)                             \
    pyrt::FunctionSpec {                                                  \
        .name = NAME, .qualname = nullptr, .doc = DOC, .impl = IMPL,      \
        .params = {NAME, NAMES, COUNT, COUNT, nullptr}, .is_method = true \
    }

const pyrt::FunctionSpec specs[] = {
    METHOD("add", add_impl, key_names, 1, "BoundByteSet.add(self, py_key)"),
    METHOD("discard", discard_impl, key_names, 1, "BoundByteSet.discard(self, py_key)"),
    METHOD("remove", remove_impl, key_names, 1, "BoundByteSet.remove(self, py_key)"),
    METHOD("pop", pop_impl, no_names, 0, "BoundByteSet.pop(self)"),
    {.name = "update",
     .qualname = nullptr,
     .doc = "BoundByteSet.update(self, *args)",
     .impl = update_impl,
     .params = {"update", no_names, 0, 0, nullptr, "args"},
     .is_method = true},
    METHOD("clear", bound::clear_method<Self>, no_names, 0, "BoundByteSet.clear(self)"),
    METHOD("fork", (bound::fork_method<Self, fork>), no_names, 0, "BoundByteSet.fork(self)"),
    METHOD("rebind", (bound::rebind_method<Self, true>), src_names, 1, "BoundByteSet.rebind(self, src)"),
};

#undef METHOD

int ready_set(PyObject *module) {
    set_table = {
        .c_from_header = c_from_header,
        .c_sync = c_sync,
        .c_sync_key = c_sync_key,
        .c_add = c_add,
        .c_discard = c_discard,
        .c_update = c_update,
        .c_clear = c_clear,
    };
    bound::set_shared_slots<Self, fill_from_map, probe_map>(set_table);
    if (pyrt::ready_class(module, {.type = &BoundByteSetType,
                                   .name = "vorda.bytemap.slotwell.BoundByteSet",
                                   .basicsize = sizeof(BoundByteSetObject),
                                   .dealloc = bound::dealloc_view<Self, &PySet_Type>,
                                   .repr = set_view_repr,
                                   .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                   .doc = "BoundByteSet(*args, **kwargs)",
                                   .traverse = bound::traverse_view<Self, &PySet_Type>,
                                   .clear = bound::clear_view<Self, &PySet_Type>,
                                   .base = &PySet_Type,
                                   .init = set_view_init,
                                   .new_ = set_view_new,
                                   .table = &set_table,
                                   .pickling = msg::SET_PICKLING}) < 0)
        return -1;
    return pyrt::set_class_signature(&BoundByteSetType, "*args, **kwargs");
}

int add_set_methods(PyObject *) {
    for (const pyrt::FunctionSpec &spec : specs)
        if (pyrt::add_method(&BoundByteSetType, &spec) < 0) return -1;
    return 0;
}

}  // namespace

ClassSteps bound_byte_set_steps() { return {ready_set, add_set_methods}; }
}  // namespace slotwell
