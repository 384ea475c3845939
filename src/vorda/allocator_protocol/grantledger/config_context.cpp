// AllocatorConfigContext: allocator overrides applied to a schematic for the time a context is
// active.
//
//     with AllocatorConfigContext(locked=False, autopage_capacity=1 << 20):
//         ...   # AP_DEFAULT_ALLOCATOR.with_lock == 0; the heap's and the shared-memory root's
//               # autopage_capacity == 1 << 20; every allocation in the process sees them
//     # the saved values are back, and saved_values holds none of this class's keys
//
// Overrides and what they write (each old value is saved first, under the key shown):
//
//     "locked"   -> schematic.with_lock        saved as "locked"        (bool)
//     "shared"   -> schematic.with_shm         saved as "shared"
//     "freelist" -> schematic.with_freelist    saved as "freelist"
//     "autopage_capacity" / "_max" / "alignment"
//                -> schematic.heap->...        saved as "heap.<key>"    (int)
//                -> schematic.shm_ctx->root->... saved as "shm.<key>"
//
// Activation converts every override first, then saves every old value, then writes every new
// one, in that order; a failing conversion or save leaves everything as it was (the saves made are
// taken back, the base's activation too), so a failed `with` leaves the context inactive and
// nothing overridden. Deactivation pops the saved keys in the order locked, shared, freelist,
// then heap and shm for each page field, and writes each back. A context is not reentrant: while
// it holds saved values, activating it again is refused, since it would save the overridden
// values in place of the originals and leave them in force after both exits. The conversions run
// Python code (__bool__, __index__), which may activate the context itself: the refusal is checked
// again after them.
#include "vorda/allocator_protocol/grantledger/internal.h"
#include "vorda/allocator_protocol/grantledger/messages.h"

#include <iterator>

using pyrt::Ref;

namespace grantledger {

PyTypeObject AllocatorConfigContextType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

PyTypeObject *env_type = nullptr;            // vorda.ambit.EnvConfigContext, the base
EnvConfigContextTable *env_table = nullptr;  // the base's own activation and deactivation

AllocatorConfigContextObject *as_context(PyObject *op) {
    return reinterpret_cast<AllocatorConfigContextObject *>(op);
}
AllocatorConfigContextObject *as_context(EnvConfigContextObject *op) {
    return reinterpret_cast<AllocatorConfigContextObject *>(op);
}
PyObject *as_object(EnvConfigContextObject *op) { return reinterpret_cast<PyObject *>(op); }
AllocatorConfigContextTable *table_of(PyObject *op) {
    return reinterpret_cast<AllocatorConfigContextTable *>(as_context(op)->base.table);
}

struct FlagOverride {
    Key key;
    uint8_t vorda::allocator_protocol::*field;
};
constexpr FlagOverride flag_overrides[] = {
    {KEY_LOCKED, &vorda::allocator_protocol::with_lock},
    {KEY_SHARED, &vorda::allocator_protocol::with_shm},
    {KEY_FREELIST, &vorda::allocator_protocol::with_freelist},
};

struct PageOverride {
    Key key, heap_key, shm_key;
    uint64_t vorda::heap_allocator::*heap_field;
    uint64_t vorda::shm_root_region::*root_field;
    bool at_least_one;  // 0 can never make a page
};
constexpr PageOverride page_overrides[] = {
    {KEY_AUTOPAGE_CAPACITY, KEY_HEAP_AUTOPAGE_CAPACITY, KEY_SHM_AUTOPAGE_CAPACITY,
     &vorda::heap_allocator::autopage_capacity, &vorda::shm_root_region::autopage_capacity, true},
    {KEY_AUTOPAGE_CAPACITY_MAX, KEY_HEAP_AUTOPAGE_CAPACITY_MAX, KEY_SHM_AUTOPAGE_CAPACITY_MAX,
     &vorda::heap_allocator::autopage_capacity_max, &vorda::shm_root_region::autopage_capacity_max, false},
    {KEY_AUTOPAGE_ALIGNMENT, KEY_HEAP_AUTOPAGE_ALIGNMENT, KEY_SHM_AUTOPAGE_ALIGNMENT,
     &vorda::heap_allocator::autopage_alignment, &vorda::shm_root_region::autopage_alignment, true},
};

// Every key a saved value can have, in the order deactivation restores them.
constexpr Key saved_keys[] = {
    KEY_LOCKED,
    KEY_SHARED,
    KEY_FREELIST,
    KEY_HEAP_AUTOPAGE_CAPACITY,
    KEY_SHM_AUTOPAGE_CAPACITY,
    KEY_HEAP_AUTOPAGE_CAPACITY_MAX,
    KEY_SHM_AUTOPAGE_CAPACITY_MAX,
    KEY_HEAP_AUTOPAGE_ALIGNMENT,
    KEY_SHM_AUTOPAGE_ALIGNMENT,
};

// The page fields an override reaches through the schematic, or NULL where it has no allocator.
uint64_t *heap_target(vorda::allocator_protocol *schematic, const PageOverride &o) {
    return schematic->heap ? &(schematic->heap->*o.heap_field) : nullptr;
}

// A root that a forked child could not copy has no fields to write: its context makes a root of
// its own at its next allocation.
uint64_t *shm_target(vorda::allocator_protocol *schematic, const PageOverride &o) {
    vorda::shm_root_region *root = schematic->shm_ctx ? vorda::c_shm_root(schematic->shm_ctx) : nullptr;
    return root && !vorda::c_shm_unreadable(root) ? &(root->*o.root_field) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The two dicts of the base. Python code may replace or delete them (even from inside one of
// their own methods), so each use takes its own reference.

Ref base_field(EnvConfigContextObject *self, PyObject *EnvConfigContextObject::*field, const char *name) {
    Ref value = Ref::borrow(self->*field);
    if (!value) {
        Ref attr(PyUnicode_FromString(name));
        if (attr)
            PyErr_Format(PyExc_AttributeError, messages::NO_ATTRIBUTE, Py_TYPE(as_object(self))->tp_name,
                         attr.get());
    }
    return value;
}

Ref overrides_of(EnvConfigContextObject *self) {
    return base_field(self, &EnvConfigContextObject::overrides, "overrides");
}
Ref saved_of(EnvConfigContextObject *self) {
    return base_field(self, &EnvConfigContextObject::saved_values, "saved_values");
}

// `key in container`, with the text of a membership test on None.
int contains(PyObject *container, Key key) {
    if (container == Py_None) {
        PyErr_SetString(PyExc_TypeError, messages::NONE_NOT_ITERABLE);
        return -1;
    }
    return PySequence_Contains(container, constants.keys[key]);
}

int has_override(EnvConfigContextObject *self, Key key) {
    Ref overrides = overrides_of(self);
    return overrides ? contains(overrides.get(), key) : -1;
}

Ref override_value(EnvConfigContextObject *self, Key key) {
    Ref overrides = overrides_of(self);
    return overrides ? Ref(PyObject_GetItem(overrides.get(), constants.keys[key])) : Ref();
}

// saved_values[key] = value (a new reference, consumed).
int save(EnvConfigContextObject *self, Key key, PyObject *value) {
    Ref owned(value);
    Ref saved = saved_of(self);
    if (!owned || !saved) return -1;
    if (saved.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, messages::NONE_NOT_SUBSCRIPTABLE);
        return -1;
    }
    return PyObject_SetItem(saved.get(), constants.keys[key], owned.get());
}

// 1 and *value = saved_values.pop(key) when the key is there, 0 when not, -1 on error.
int take_saved(EnvConfigContextObject *self, Key key, Ref &value) {
    Ref saved = saved_of(self);
    if (!saved) return -1;
    int found = contains(saved.get(), key);
    if (found <= 0) return found;
    value = Ref(PyObject_CallMethodOneArg(saved.get(), constants.keys[KEY_POP], constants.keys[key]));
    return value ? 1 : -1;
}

// The class and the overrides it applies, as the call that makes it names them.
PyObject *context_repr(PyObject *op) {
    Ref name(PyType_GetName(Py_TYPE(op)));
    PyObject *overrides = as_context(op)->base.overrides;
    // A copy of the items: a value's repr may run code that changes the dict.
    Ref items(name && overrides && PyDict_Check(overrides) ? PyDict_Items(overrides) : nullptr);
    if (!name || (!items && PyErr_Occurred())) return nullptr;
    PyUnicodeWriter *w = PyUnicodeWriter_Create(0);
    if (!w) return nullptr;
    bool ok = PyUnicodeWriter_Format(w, messages::CONTEXT_REPR_START, name.get()) == 0;
    for (Py_ssize_t i = 0; ok && items && i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject *item = PyList_GET_ITEM(items.get(), i);
        ok = PyUnicodeWriter_Format(w, messages::CONTEXT_REPR_ITEM, i ? ", " : "", PyTuple_GET_ITEM(item, 0),
                                    PyTuple_GET_ITEM(item, 1)) == 0;
    }
    if (!ok || PyUnicodeWriter_WriteUTF8(w, messages::CONTEXT_REPR_END, -1) < 0) {
        PyUnicodeWriter_Discard(w);
        return nullptr;
    }
    return PyUnicodeWriter_Finish(w);
}

int refuse_unbound(AllocatorConfigContextObject *self) {
    if (self->allocator_schematic) return 0;
    Ref name(PyType_GetName(Py_TYPE(as_object(&self->base))));
    if (name) PyErr_Format(PyExc_RuntimeError, messages::NOT_BOUND, name.get());
    return -1;
}

// A saved key of this class left by an activation that has not been undone.
int refuse_reentry(EnvConfigContextObject *self) {
    Ref saved = saved_of(self);
    if (!saved) return -1;
    if (saved.get() == Py_None) return 0;  // the first save reports it
    for (Key key : saved_keys) {
        int found = contains(saved.get(), key);
        if (found < 0) return -1;
        if (found) {
            Ref name(PyType_GetName(Py_TYPE(as_object(self))));
            if (name) PyErr_Format(PyExc_RuntimeError, messages::ALREADY_ACTIVE, name.get());
            return -1;
        }
    }
    return 0;
}

// The converted value of a page override, or -1 (1 when the key is absent, 0 when converted).
int convert_page_override(EnvConfigContextObject *self, const PageOverride &o, uint64_t *converted) {
    int found = has_override(self, o.key);
    if (found <= 0) return found < 0 ? -1 : 1;
    Ref value = override_value(self, o.key);
    size_t as_size;
    if (!value || pyrt::to_size_t(value.get(), &as_size) < 0) return -1;
    if (as_size == 0 && o.at_least_one) {
        PyErr_Format(PyExc_ValueError, messages::PAGE_VALUE_ZERO, constants.keys[o.key]);
        return -1;
    }
    *converted = as_size;
    return 0;
}

// Runs undo with the pending exception set aside. An exception that undo raises is the one left
// pending, with the set-aside one as its context, as for an exception raised while handling another.
template <class Undo>
void undo_keeping_the_error(Undo undo) {
    PyObject *failure = PyErr_GetRaisedException();
    undo();
    if (PyObject *later = PyErr_GetRaisedException()) {
        PyException_SetContext(later, failure);
        PyErr_SetRaisedException(later);
    } else {
        PyErr_SetRaisedException(failure);
    }
}

// One write an activation makes, known before any is made.
struct Write {
    Key saved_key;
    uint8_t *flag;    // a schematic flag, or else
    uint64_t *field;  // a page field
    uint64_t value;
};
// Every flag, and every page field in both allocators.
constexpr size_t MOST_WRITES = std::size(flag_overrides) + 2 * std::size(page_overrides);

// The writes of every override of this class that self holds, converted; -1 when one fails.
int convert_all(EnvConfigContextObject *self, vorda::allocator_protocol *schematic,
                Write (&writes)[MOST_WRITES], int *count) {
    int truth[std::size(flag_overrides)];
    for (size_t i = 0; i < std::size(flag_overrides); ++i) {
        const FlagOverride &o = flag_overrides[i];
        truth[i] = -1;
        int found = has_override(self, o.key);
        if (found < 0) return -1;
        if (!found) continue;
        Ref value = override_value(self, o.key);
        if (!value || (truth[i] = PyObject_IsTrue(value.get())) < 0) return -1;
    }
    uint64_t page[std::size(page_overrides)];
    bool has_page[std::size(page_overrides)] = {};
    for (size_t i = 0; i < std::size(page_overrides); ++i) {
        const PageOverride &o = page_overrides[i];
        // A value with no allocator to receive it is not read.
        if (!heap_target(schematic, o) && !shm_target(schematic, o)) continue;
        int rc = convert_page_override(self, o, &page[i]);
        if (rc < 0) return -1;
        has_page[i] = rc == 0;
    }
    // The targets as they are once every conversion (and the Python code it ran) is over.
    *count = 0;
    for (size_t i = 0; i < std::size(flag_overrides); ++i) {
        const FlagOverride &o = flag_overrides[i];
        if (truth[i] >= 0)
            writes[(*count)++] = {o.key, &(schematic->*o.field), nullptr, static_cast<uint64_t>(truth[i])};
    }
    for (size_t i = 0; i < std::size(page_overrides); ++i) {
        const PageOverride &o = page_overrides[i];
        if (!has_page[i]) continue;
        if (uint64_t *target = heap_target(schematic, o))
            writes[(*count)++] = {o.heap_key, nullptr, target, page[i]};
        if (uint64_t *target = shm_target(schematic, o))
            writes[(*count)++] = {o.shm_key, nullptr, target, page[i]};
    }
    return 0;
}

// saved_values[key] = the current value of each target, in the order of writes; on a failure the
// keys saved so far are taken out again.
int save_all(EnvConfigContextObject *self, const Write *writes, int count) {
    int saved = 0;
    for (; saved < count; ++saved) {
        const Write &w = writes[saved];
        PyObject *old = w.flag ? PyBool_FromLong(*w.flag) : PyLong_FromUnsignedLongLong(*w.field);
        if (save(self, w.saved_key, old) < 0) break;
    }
    if (saved == count) return 0;
    undo_keeping_the_error([&] {
        Ref dict = saved_of(self);
        for (int i = 0; dict && i < saved; ++i)
            if (PyObject_DelItem(dict.get(), constants.keys[writes[i].saved_key]) < 0) return;
    });
    return -1;
}

// Pops saved_key and writes it back to *target; a key whose target is gone is dropped.
int restore_page_field(EnvConfigContextObject *self, Key saved_key, uint64_t *target) {
    Ref value;
    int found = take_saved(self, saved_key, value);
    if (found <= 0 || !target) return found;
    size_t converted;
    if (pyrt::to_size_t(value.get(), &converted) < 0) return -1;
    *target = converted;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Native methods

void c_activate(EnvConfigContextObject *base) {
    AllocatorConfigContextObject *self = as_context(base);
    if (refuse_unbound(self) < 0 || refuse_reentry(base) < 0) return;
    env_table->c_activate(base);
    if (PyErr_Occurred()) return;
    take_up_shared_context();

    Write writes[MOST_WRITES];
    int count;
    if (convert_all(base, self->allocator_schematic, writes, &count) < 0 || refuse_reentry(base) < 0 ||
        save_all(base, writes, count) < 0) {
        undo_keeping_the_error([&] { env_table->c_deactivate(base); });
        return;
    }
    for (int i = 0; i < count; ++i) {
        const Write &w = writes[i];
        if (w.flag)
            *w.flag = static_cast<uint8_t>(w.value);
        else
            *w.field = w.value;
    }
}

void c_deactivate(EnvConfigContextObject *base) {
    AllocatorConfigContextObject *self = as_context(base);
    if (refuse_unbound(self) < 0) return;
    env_table->c_deactivate(base);
    if (PyErr_Occurred()) return;
    vorda::allocator_protocol *schematic = self->allocator_schematic;

    for (const FlagOverride &o : flag_overrides) {
        Ref value;
        int found = take_saved(base, o.key, value);
        if (found < 0) return;
        if (!found) continue;
        int truth = PyObject_IsTrue(value.get());
        if (truth < 0) return;
        schematic->*o.field = static_cast<uint8_t>(truth);
    }
    for (const PageOverride &o : page_overrides) {
        if (restore_page_field(base, o.heap_key, heap_target(schematic, o)) < 0 ||
            restore_page_field(base, o.shm_key, shm_target(schematic, o)) < 0)
            return;
    }
}

void c_bind(AllocatorConfigContextObject *self, vorda::allocator_protocol *schematic) {
    self->allocator_schematic = schematic ? schematic : AP_DEFAULT_ALLOCATOR;
}

AllocatorConfigContextTable context_table = {};

// ---------------------------------------------------------------------------------------------
// Construction

PyObject *context_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *self = env_type->tp_new(type, args, kwds);
    if (!self) return nullptr;
    as_context(self)->base.table = &context_table.base;
    as_context(self)->allocator_schematic = nullptr;
    return self;
}

int context_init_with(PyObject *op, PyObject *const *values, PyObject *kwargs) {
    PyObject *overrides = env_config_overrides(values[0]);
    if (!overrides) return -1;

    // super().__init__(overrides, **kwargs): the next class in type(self)'s MRO.
    Ref parent(PyObject_CallFunctionObjArgs(
        constants.super, reinterpret_cast<PyObject *>(&AllocatorConfigContextType), op, nullptr));
    Ref init(parent ? PyObject_GetAttrString(parent.get(), "__init__") : nullptr);
    Ref positional(init ? PyTuple_Pack(1, overrides) : nullptr);
    Ref done(positional ? PyObject_Call(init.get(), positional.get(), kwargs) : nullptr);
    if (!done) return -1;
    table_of(op)->c_bind(as_context(op), nullptr);
    return 0;
}

constexpr pyrt::InitSpec context_init = {ENV_CONFIG_INIT_PARAMS, nullptr, context_init_with};

void context_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    env_type->tp_dealloc(op);
}

// type(self)(**overrides), bound to self's schematic: the result of `|` and `~`.
PyObject *context_like(PyObject *self, PyObject *overrides) {
    if (!PyDict_Check(overrides)) {
        PyErr_Format(PyExc_TypeError, messages::NOT_A_MAPPING, Py_TYPE(overrides)->tp_name);
        return nullptr;
    }
    Ref kwargs(PyDict_Copy(overrides));
    Ref no_args(kwargs ? PyTuple_New(0) : nullptr);
    Ref result(no_args
                   ? PyObject_Call(reinterpret_cast<PyObject *>(Py_TYPE(self)), no_args.get(), kwargs.get())
                   : nullptr);
    if (!result) return nullptr;
    if (!PyObject_TypeCheck(result.get(), &AllocatorConfigContextType)) {
        PyErr_Format(PyExc_TypeError, messages::CANNOT_CONVERT, "", Py_TYPE(result.get())->tp_name,
                     AllocatorConfigContextType.tp_name);
        return nullptr;
    }
    table_of(result.get())->c_bind(as_context(result.get()), as_context(self)->allocator_schematic);
    return result.release();
}

// self | other, other None or any EnvConfigContext; None counts as a context without overrides.
// With a left operand of another class (x | self) the base's `|` decides.
PyObject *context_or(PyObject *left, PyObject *right) {
    if (!PyObject_TypeCheck(left, &AllocatorConfigContextType)) {
        binaryfunc base_or = env_type->tp_as_number ? env_type->tp_as_number->nb_or : nullptr;
        if (!base_or) Py_RETURN_NOTIMPLEMENTED;
        return base_or(left, right);
    }
    if (pyrt::check_instance_type(right, env_type, "other", true) < 0) return nullptr;
    Ref mine = overrides_of(&as_context(left)->base);
    Ref theirs = right == Py_None ? Ref(PyDict_New()) : overrides_of(&as_context(right)->base);
    if (!mine || !theirs) return nullptr;
    Ref merged(PyNumber_Or(mine.get(), theirs.get()));
    return merged ? context_like(left, merged.get()) : nullptr;
}

// The overrides with every exact bool negated, into inverted; in insertion order, under the
// dict's critical section, refusing a dict that changes size meanwhile.
int invert_into(PyObject *overrides, PyObject *inverted) {
    int rc = 0;
    Py_BEGIN_CRITICAL_SECTION(overrides);
    const Py_ssize_t size = PyDict_GET_SIZE(overrides);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(overrides, &pos, &k, &v)) {
        Ref key = Ref::borrow(k), value = Ref::borrow(v);  // hashing the key may run Python code
        PyObject *out = Py_IS_TYPE(v, &PyBool_Type) ? (v == Py_True ? Py_False : Py_True) : v;
        if (PyDict_SetItem(inverted, key.get(), out) < 0) {
            rc = -1;
            break;
        }
        if (PyDict_GET_SIZE(overrides) != size) {
            PyErr_SetString(PyExc_RuntimeError, pyrt::text::DICT_CHANGED_SIZE);
            rc = -1;
            break;
        }
    }
    Py_END_CRITICAL_SECTION();
    return rc;
}

PyObject *context_invert(PyObject *op) {
    Ref overrides = overrides_of(&as_context(op)->base);
    if (!overrides) return nullptr;
    if (!PyDict_Check(overrides.get())) {  // any other mapping, as dict(overrides.items())
        Ref items(PyMapping_Items(overrides.get()));
        Ref copy(items ? PyDict_New() : nullptr);
        if (!copy || PyDict_MergeFromSeq2(copy.get(), items.get(), 1) < 0) return nullptr;
        overrides = std::move(copy);
    }
    Ref inverted(PyDict_New());
    if (!inverted || invert_into(overrides.get(), inverted.get()) < 0) return nullptr;
    return context_like(op, inverted.get());
}

PyNumberMethods context_as_number = {.nb_invert = context_invert, .nb_or = context_or};

}  // namespace

int ready_config_context(PyObject *module, PyTypeObject *base, EnvConfigContextTable *base_table) {
    env_type = base;
    env_table = base_table;
    context_table.base = *base_table;
    context_table.base.c_activate = c_activate;
    context_table.base.c_deactivate = c_deactivate;
    context_table.c_bind = c_bind;

    if (pyrt::ready_class(module, {.type = &AllocatorConfigContextType,
                                   .name = "vorda.allocator_protocol.grantledger.AllocatorConfigContext",
                                   .basicsize = sizeof(AllocatorConfigContextObject),
                                   .dealloc = context_dealloc,
                                   .repr = context_repr,
                                   .as_number = &context_as_number,
                                   .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                   .doc = messages::CONTEXT_DOC,
                                   .traverse = base->tp_traverse,
                                   .clear = base->tp_clear,
                                   .base = base,
                                   .init = pyrt::init_slot<context_init>,
                                   .new_ = context_new,
                                   .table = &context_table,
                                   .pickling = messages::CONTEXT_PICKLING}) < 0)
        return -1;
    return pyrt::set_class_signature(&AllocatorConfigContextType, "overrides=None, **kwargs");
}

}  // namespace grantledger
