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
// nothing overridden. The conversions and the saves run Python code (__bool__, __index__, a
// saved_values of another class), which may activate contexts: the writes are made in one native
// step after all of it, which looks at the targets and the active contexts again.
//
// Contexts may be entered in one order and left in another (by two threads, or one thread that
// leaves an outer context first). Each target therefore keeps a stack of the contexts inside that
// wrote it (the entries below): the value in force is the innermost entry's, and leaving takes out
// the context's own entries wherever they stand. Each entry holds the value that was in force when
// it was made; taking it out hands that value to the entry above it, or, when it is the innermost,
// writes it back. Once every context has been left, each target holds what it held before the
// first. saved_values shows what the context saved when it entered; deactivation pops its keys
// (in the order locked, shared, freelist, then heap and shm for each page field) but what it writes
// comes from the entries. A context is not reentrant: while it has entries, activating it again is
// refused. A forked child keeps only the entries of the thread that forked: the others' threads
// are not there to leave them.
#include "vorda/allocator_protocol/grantledger/internal.h"
#include "vorda/allocator_protocol/grantledger/messages.h"

#include <iterator>
#include <mutex>
#include <new>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
// The entries: which contexts are inside, and what each target held before them.

// What an override writes: a flag of the schematic, or a page field of its heap or of its shared-
// memory root. The address is found again at each use, since a forked child may replace the root.
struct Target {
    vorda::allocator_protocol *schematic;
    int8_t flag;  // index in flag_overrides, or -1 for a page field
    int8_t page;  // index in page_overrides
    bool shm;     // the root's page field, else the heap's

    // The address written, or NULL when there is no allocator behind it now.
    void *address() const {
        if (flag >= 0) return &(schematic->*flag_overrides[flag].field);
        const PageOverride &o = page_overrides[page];
        return shm ? static_cast<void *>(shm_target(schematic, o))
                   : static_cast<void *>(heap_target(schematic, o));
    }
    uint64_t read(const void *at) const {
        return flag >= 0 ? *static_cast<const uint8_t *>(at) : *static_cast<const uint64_t *>(at);
    }
    void write(void *at, uint64_t value) const {
        if (flag >= 0)
            *static_cast<uint8_t *>(at) = static_cast<uint8_t>(value);
        else
            *static_cast<uint64_t *>(at) = value;
    }
};

// One target written by one context that is inside. The entries of one address, in the order made,
// are that target's stack.
struct Entry {
    PyObject *context;  // a strong reference, so that no later object is taken for it
    Target target;
    void *address;         // the target's address when the entry was made: the stack it is on
    uint64_t before;       // the value in force when it was made (or handed up to it since)
    unsigned long thread;  // the thread that entered
    bool left;             // taken out in a forked child; the reference goes at the next call
};

// In the order made. Guarded by entries_lock, which is held around no Python code and no wait:
// it is taken around every fork. Neither is ever destroyed, since a daemon thread may still leave
// a context while the interpreter ends.
std::vector<Entry> &entries = *new std::vector<Entry>;
std::mutex entries_lock;

// Takes entries[i] off its stack: the entry above it gets the value from before it, or, with none
// above, that value is written back (when the target is still where the entry found it).
void take_out(size_t i) {
    const Entry &e = entries[i];
    for (size_t j = i + 1; j < entries.size(); ++j) {
        Entry &above = entries[j];
        if (!above.left && above.address == e.address) {
            above.before = e.before;
            return;
        }
    }
    if (e.target.address() == e.address) e.target.write(e.address, e.before);
}

bool is_inside(PyObject *context) {
    for (const Entry &e : entries)
        if (!e.left && e.context == context) return true;
    return false;
}

// The fork's child has only the thread that forked: every other thread's entries are taken out,
// as if each had left. Their references are dropped at the next activation or deactivation, where
// the GIL is held; nothing here may allocate or run Python code.
void forget_other_threads_entries() {
    std::lock_guard g(entries_lock);  // given back just before, by the same handler
    const unsigned long me = PyThread_get_thread_ident();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].left || entries[i].thread == me) continue;
        take_out(i);
        entries[i].left = true;
    }
}

void take_entries() { entries_lock.lock(); }
void give_back_entries() { entries_lock.unlock(); }
constexpr win::ForkState entries_state{.name = "grantledger.contexts",
                                       .take = take_entries,
                                       .give_back = give_back_entries,
                                       .reset = forget_other_threads_entries,
                                       .hold = take_entries,
                                       .release = give_back_entries};
[[maybe_unused]] const bool entries_entered = (win::enter_fork_state(&entries_state), true);

// Drops the references of the entries a forked child took out, one at a time, the lock given back
// before each (the last reference may run a finaliser).
void drop_left_entries() {
    for (;;) {
        PyObject *context = nullptr;
        {
            std::lock_guard g(entries_lock);
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                if (!it->left) continue;
                context = it->context;
                entries.erase(it);
                break;
            }
        }
        if (!context) return;
        Py_DECREF(context);
    }
}

int report_already_active(EnvConfigContextObject *self) {
    Ref name(PyType_GetName(Py_TYPE(as_object(self))));
    if (name) PyErr_Format(PyExc_RuntimeError, messages::ALREADY_ACTIVE, name.get());
    return -1;
}

// A context that is inside already: entering it again would stack it on itself.
int refuse_reentry(EnvConfigContextObject *self) {
    bool inside;
    {
        std::lock_guard g(entries_lock);
        inside = is_inside(as_object(self));
    }
    return inside ? report_already_active(self) : 0;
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
    Target target;
    uint64_t value;  // the override, converted
    uint64_t old;    // the value the target held once the conversions were over: what is saved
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
    auto add = [&](Key saved_key, Target target, uint64_t value) {
        if (const void *at = target.address())
            writes[(*count)++] = {saved_key, target, value, target.read(at)};
    };
    for (size_t i = 0; i < std::size(flag_overrides); ++i) {
        if (truth[i] >= 0)
            add(flag_overrides[i].key, {schematic, static_cast<int8_t>(i), -1, false},
                static_cast<uint64_t>(truth[i]));
    }
    for (size_t i = 0; i < std::size(page_overrides); ++i) {
        if (!has_page[i]) continue;
        const PageOverride &o = page_overrides[i];
        add(o.heap_key, {schematic, -1, static_cast<int8_t>(i), false}, page[i]);
        add(o.shm_key, {schematic, -1, static_cast<int8_t>(i), true}, page[i]);
    }
    return 0;
}

// Takes the first count saves of writes out of saved_values again.
void forget_saves(EnvConfigContextObject *self, const Write *writes, int count) {
    Ref dict = saved_of(self);
    for (int i = 0; dict && i < count; ++i)
        if (PyObject_DelItem(dict.get(), constants.keys[writes[i].saved_key]) < 0) return;
}

// saved_values[key] = the old value of each target, in the order of writes; on a failure the keys
// saved so far are taken out again.
int save_all(EnvConfigContextObject *self, const Write *writes, int count) {
    int saved = 0;
    for (; saved < count; ++saved) {
        const Write &w = writes[saved];
        PyObject *old = w.target.flag >= 0 ? PyBool_FromLong(static_cast<long>(w.old))
                                           : PyLong_FromUnsignedLongLong(w.old);
        if (save(self, w.saved_key, old) < 0) break;
    }
    if (saved == count) return 0;
    undo_keeping_the_error([&] { forget_saves(self, writes, saved); });
    return -1;
}

// The one step that makes the writes, with no Python code in it: refused (1) when self is inside
// already, else an entry for each write whose target is there, and the write; -1 without memory.
int enter_writes(PyObject *self, const Write *writes, int count) {
    std::lock_guard g(entries_lock);
    if (is_inside(self)) return 1;
    try {
        entries.reserve(entries.size() + static_cast<size_t>(count));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    const unsigned long me = PyThread_get_thread_ident();
    for (int i = 0; i < count; ++i) {
        const Write &w = writes[i];
        void *at = w.target.address();
        if (!at) continue;
        entries.push_back({Py_NewRef(self), w.target, at, w.target.read(at), me, false});
        w.target.write(at, w.value);
    }
    return 0;
}

// Takes self's entries off their stacks; returns how many references they held.
int leave_entries(PyObject *self) {
    std::lock_guard g(entries_lock);
    int taken = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].left || entries[i].context != self) continue;
        take_out(i);
        entries[i].context = nullptr;
        ++taken;
    }
    std::erase_if(entries, [](const Entry &e) { return !e.context; });
    return taken;
}

// ---------------------------------------------------------------------------------------------
// Native methods

void c_activate(EnvConfigContextObject *base) {
    AllocatorConfigContextObject *self = as_context(base);
    drop_left_entries();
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
    // A save's Python code (a saved_values of another class) may have entered self meanwhile: its
    // saves stand, the ones made here in their place too.
    const int rc = enter_writes(as_object(base), writes, count);
    if (rc == 0) return;
    if (rc > 0) {
        report_already_active(base);
    } else {
        PyErr_NoMemory();
        undo_keeping_the_error([&] { forget_saves(base, writes, count); });
    }
    undo_keeping_the_error([&] { env_table->c_deactivate(base); });
}

void c_deactivate(EnvConfigContextObject *base) {
    AllocatorConfigContextObject *self = as_context(base);
    drop_left_entries();
    if (refuse_unbound(self) < 0) return;
    env_table->c_deactivate(base);
    if (PyErr_Occurred()) return;

    // The caller holds self, so these are never its last references.
    for (int n = leave_entries(as_object(base)); n > 0; --n) Py_DECREF(as_object(base));
    // What it saved goes; the values in force come from the entries.
    for (Key key : saved_keys) {
        Ref value;
        if (take_saved(base, key, value) < 0) return;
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
