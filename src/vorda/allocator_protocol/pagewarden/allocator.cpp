// NtSharedMemoryAllocator (see pagewarden.h for its Python equivalent).
//
// Each Python method works on the native routines of core/shm.h directly; the table slots 3 to 7
// first look for a Python subclass's override, so native callers reach it as Python callers do.
#include "vorda/allocator_protocol/pagewarden/pagewarden.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <mutex>
#include <unordered_set>

#include "pyrt/pyrt.h"
#include "vorda/allocator_protocol/pagewarden/messages.h"
#include "vorda/constants.h"
#include "vorda/flat_set.h"

using pyrt::Ref;
using Self = NtSharedMemoryAllocatorObject;
namespace text = pagewarden_text;

// The payloads handed out and not yet freed, so that a request and a free cost one hash and a
// probe or two, and no node allocation. Exact: free accepts an address only when it is in the
// set, and never reads memory at an address it was not given by this allocator.
struct NtShmLiveBlocks {
    struct Block {
        const void *payload;
        bool empty() const { return payload == nullptr; }
        static uint64_t hash_of(const Block &block) { return reinterpret_cast<uintptr_t>(block.payload); }
    };
    struct Arrays {
        static void *allocate(size_t count, size_t size) { return std::calloc(count, size); }
        static void release(void *array) { std::free(array); }
    };
    vorda::FlatSet<Block, Arrays> set;

    // false when the set cannot grow (the address is then not recorded).
    bool insert(const void *p) { return set.insert(Block::hash_of(Block{p}), Block{p}) != nullptr; }

    // Removes p; false when it is not recorded.
    bool erase(const void *p) {
        Block *found =
            set.find(Block::hash_of(Block{p}), [p](const Block &block) { return block.payload == p; });
        if (!found) return false;
        set.erase(found, Block::hash_of);
        return true;
    }
};

namespace {

PyTypeObject AllocatorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject BlockBufferType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PlainBlockBufferType = {PyVarObject_HEAD_INIT(nullptr, 0)};

Self *as_self(PyObject *op) { return reinterpret_cast<Self *>(op); }
PyObject *as_object(Self *self) { return reinterpret_cast<PyObject *>(self); }
PyObject *flag_object(bool value) { return value ? Py_True : Py_False; }

// Names of the overridable methods, interned once for the override lookup.
struct {
    PyObject *calloc, *request, *free, *reclaim, *extend;
} method_names;

// The class's __init__, whose __defaults__ tp_init reads.
PyObject *init_function = nullptr;

// ---------------------------------------------------------------------------------------------
// Names in messages

// str for the exact str, int and float; format(value, "") for anything else.
PyObject *format_simple(PyObject *value) {
    if (PyUnicode_CheckExact(value)) return Py_NewRef(value);
    if (PyLong_CheckExact(value) || PyFloat_CheckExact(value)) return PyObject_Str(value);
    return PyObject_Format(value, nullptr);
}

PyObject *class_name(Self *self) {
    Ref cls(PyObject_GetAttrString(as_object(self), "__class__"));
    Ref name(cls ? PyObject_GetAttrString(cls.get(), "__name__") : nullptr);
    return name ? format_simple(name.get()) : nullptr;
}

// OSError(err, message): the interpreter picks the subclass of the errno (FileExistsError ...).
// A name that another process keeps locked (EWOULDBLOCK once the bounded wait for it is over) is a
// name in use: FileExistsError with the message as it stands, and a note that says it is busy.
void raise_os_error(int err, PyObject *message) {
    const bool busy = err == EWOULDBLOCK;
    Ref exc(PyObject_CallFunction(PyExc_OSError, "iO", busy ? EEXIST : err, message));
    if (!exc) return;
    if (busy) {
        Ref noted(PyObject_CallMethod(exc.get(), "add_note", "s", text::NAME_BUSY));
        if (!noted) return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
}

// `format` takes the class name as its first argument. errno is kept for the caller.
template <class... Args>
PyObject *named_message(Self *self, const char *format, Args... args) {
    const int err = errno;
    Ref name(class_name(self));
    PyObject *message = name ? PyUnicode_FromFormat(format, name.get(), args...) : nullptr;
    errno = err;
    return message;
}

template <class... Args>
void raise_named(PyObject *type, Self *self, const char *format, Args... args) {
    Ref message(named_message(self, format, args...));
    if (message) PyErr_SetObject(type, message.get());
}

// err is read by the caller right after the failing call, before any Python code runs.
template <class... Args>
void raise_os_named(int err, Self *self, const char *format, Args... args) {
    Ref message(named_message(self, format, args...));
    if (message) raise_os_error(err, message.get());
}

// Whether the root is one a forked child inherited and could not copy, with the RuntimeError
// that says why: nothing of it may be read, not even its name.
bool refuse_uncopied(Self *self, const vorda::shm_root_region *root) {
    if (!vorda::c_shm_unreadable(root)) [[likely]]
        return false;
    const char *why = vorda::c_shm_uncopied_reason(root);
    raise_named(PyExc_RuntimeError, self, text::ROOT_NOT_COPIED, why != nullptr ? why : "");
    return true;
}

bool require_ctx(Self *self) {
    if (!self->ctx) [[unlikely]] {
        raise_named(PyExc_RuntimeError, self, text::UNINITIALIZED);
        return false;
    }
    return !refuse_uncopied(self, vorda::c_shm_root(self->ctx));
}

// ---------------------------------------------------------------------------------------------
// Live blocks: every payload this object hands out, until it is freed

class LockScope {
  public:
    explicit LockScope(win::CRITICAL_SECTION *lock) : lock_(lock) {
        if (lock_) win::EnterCriticalSection(lock_);
    }
    ~LockScope() {
        if (lock_) win::LeaveCriticalSection(lock_);
    }
    LockScope(const LockScope &) = delete;
    LockScope &operator=(const LockScope &) = delete;

  private:
    win::CRITICAL_SECTION *lock_;
};

win::CRITICAL_SECTION *root_lock(Self *self, bool with_lock) {
    vorda::shm_root_region *root = with_lock ? vorda::c_shm_root(self->ctx) : nullptr;
    return root != nullptr ? &root->lock : nullptr;
}

// A block from `carve` (a core allocation routine taking the same lock), recorded under the lock
// so that the record and the bins change together; NULL with errno when either fails.
template <class Carve>
void *allocate_recorded(Self *self, win::CRITICAL_SECTION *lock, Carve carve) {
    LockScope scope(lock);
    void *payload = carve();
    if (payload == nullptr) return nullptr;
    if (!self->live->insert(payload)) {
        vorda::c_shm_free(payload, nullptr);
        errno = ENOMEM;
        return nullptr;
    }
    return payload;
}

// Returns a recorded payload's block to its bin; false (errno EINVAL) for anything else, whose
// header is then never read.
bool release_recorded(Self *self, const void *payload, win::CRITICAL_SECTION *lock) {
    LockScope scope(lock);
    if (!self->live->erase(payload)) {
        errno = EINVAL;
        return false;
    }
    vorda::c_shm_free(const_cast<void *>(payload), nullptr);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Views: a memoryview over a payload, whose exporter holds the allocator

struct BlockBufferObject {
    PyObject_HEAD
    PyObject *allocator;
    void *payload;
    Py_ssize_t length;
};

int block_buffer_get(PyObject *op, Py_buffer *view, int flags) {
    auto *b = reinterpret_cast<BlockBufferObject *>(op);
    return PyBuffer_FillInfo(view, op, b->payload, b->length, 0, flags);
}

// A subclass instance may keep its own views in its __dict__: the collector must see that cycle.
int block_buffer_traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<BlockBufferObject *>(op)->allocator);
    return 0;
}

void block_buffer_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    Py_CLEAR(reinterpret_cast<BlockBufferObject *>(op)->allocator);
    PyObject_GC_Del(op);
}

// The exporter for an allocator of exactly this class: such an allocator has no __dict__ and
// cannot refer to its views, so no cycle runs through the exporter, and it need not be tracked.
void plain_block_buffer_dealloc(PyObject *op) {
    Py_CLEAR(reinterpret_cast<BlockBufferObject *>(op)->allocator);
    PyObject_Free(op);
}

PyBufferProcs block_buffer_procs = {.bf_getbuffer = block_buffer_get, .bf_releasebuffer = nullptr};

PyObject *new_view(Self *self, void *payload, size_t size) {
    const bool tracked = !Py_IS_TYPE(as_object(self), &AllocatorType);
    BlockBufferObject *b = tracked ? PyObject_GC_New(BlockBufferObject, &BlockBufferType)
                                   : PyObject_New(BlockBufferObject, &PlainBlockBufferType);
    if (!b) return nullptr;
    b->allocator = Py_NewRef(as_object(self));
    b->payload = payload;
    b->length = static_cast<Py_ssize_t>(size);  // sizes above 2**62 are refused by the core
    if (tracked) PyObject_GC_Track(b);
    Ref exporter(reinterpret_cast<PyObject *>(b));
    return PyMemoryView_FromObject(exporter.get());
}

// The view over a new block, or the block back in its bin when no view can be made.
PyObject *view_or_release(Self *self, void *payload, size_t size, win::CRITICAL_SECTION *lock) {
    PyObject *view = new_view(self, payload, size);
    if (!view) release_recorded(self, payload, lock);
    return view;
}

// ---------------------------------------------------------------------------------------------
// The operations, as Python callers reach them (no override lookup)

PyObject *do_calloc(Self *self, size_t size, bool with_lock) {
    if (!require_ctx(self)) return nullptr;
    win::CRITICAL_SECTION *lock = root_lock(self, with_lock);
    void *payload = allocate_recorded(self, lock, [&] { return vorda::c_shm_calloc(self->ctx, size, lock); });
    if (!payload) {
        raise_os_named(errno, self, text::CALLOC_FAILED, size);
        return nullptr;
    }
    return view_or_release(self, payload, size, lock);
}

PyObject *do_request(Self *self, size_t size, bool scan_all_pages, bool with_lock) {
    if (!require_ctx(self)) return nullptr;
    win::CRITICAL_SECTION *lock = root_lock(self, with_lock);
    void *payload = allocate_recorded(
        self, lock, [&] { return vorda::c_shm_request(self->ctx, size, scan_all_pages, lock); });
    if (!payload) {
        raise_os_named(errno, self, text::REQUEST_FAILED, size);
        return nullptr;
    }
    return view_or_release(self, payload, size, lock);
}

bool unsigned_byte_format(const char *format) {
    if (format == nullptr) return true;  // no format means unsigned bytes
    if (std::strchr("@=<>!", format[0]) != nullptr && format[0] != '\0') ++format;
    return std::strcmp(format, "B") == 0;
}

// Takes `buffer` as one dimension of unsigned bytes, C-contiguous (read-only accepted), and frees
// the block it starts. -1 with an exception when it is not one.
// A memoryview that is not released exports exactly its own buffer description, so its checks
// can read that description in place; anything else is asked for a buffer.
const Py_buffer *view_in_place(PyObject *buffer) {
    if (!Py_IS_TYPE(buffer, &PyMemoryView_Type)) return nullptr;
    auto *mv = reinterpret_cast<PyMemoryViewObject *>(buffer);
    if ((mv->flags & _Py_MEMORYVIEW_RELEASED) || (mv->mbuf->flags & _Py_MANAGED_BUFFER_RELEASED))
        return nullptr;
    return &mv->view;
}

int do_free(Self *self, PyObject *buffer, bool with_lock) {
    if (!require_ctx(self)) return -1;
    if (buffer == Py_None) return 0;
    Py_buffer exported;
    const Py_buffer *in_place = view_in_place(buffer);
    if (!in_place && PyObject_GetBuffer(buffer, &exported, PyBUF_RECORDS_RO) < 0) return -1;
    const Py_buffer &view = in_place ? *in_place : exported;
    const void *payload = view.buf;
    int status = -1;
    if (view.ndim != 1) {
        PyErr_Format(PyExc_ValueError, text::BUFFER_DIMENSIONS, view.ndim);
    } else if (view.itemsize != 1 || !unsigned_byte_format(view.format)) {
        PyErr_Format(PyExc_ValueError, text::BUFFER_DTYPE, view.format);
    } else if (!PyBuffer_IsContiguous(&view, 'C')) {
        PyErr_SetString(PyExc_ValueError, text::BUFFER_NOT_CONTIGUOUS);
    } else if (view.len == 0) {
        PyErr_Format(PyExc_IndexError, text::BUFFER_EMPTY, 0);
    } else {
        status = 0;
    }
    if (!in_place) PyBuffer_Release(&exported);
    if (status < 0) return -1;
    if (release_recorded(self, payload, root_lock(self, with_lock))) return 0;
    raise_named(PyExc_ValueError, self, text::NOT_A_LIVE_BLOCK);
    return -1;
}

int do_reclaim(Self *self, bool with_lock) {
    if (!require_ctx(self)) return -1;
    vorda::c_shm_reclaim(self->ctx, root_lock(self, with_lock));
    return 0;
}

// Text fields of the root and pages are NUL-terminated within their buffers.
PyObject *text_field(const char *field, size_t size) {
    return PyUnicode_DecodeUTF8(field, static_cast<Py_ssize_t>(strnlen(field, size)), nullptr);
}

PyObject *do_extend(Self *self, size_t capacity, bool with_lock) {
    if (!require_ctx(self)) return nullptr;
    vorda::shm_page_ref *ref = vorda::c_shm_page_new(self->ctx, capacity, root_lock(self, with_lock));
    if (!ref) {
        raise_os_named(errno, self, text::EXTEND_FAILED);
        return nullptr;
    }
    const vorda::shm_page_header *page = ref->page;
    Ref name(text_field(page->name, sizeof page->name));
    if (!name) return nullptr;
    return Py_BuildValue("{sKsKsO}", "capacity", static_cast<unsigned long long>(page->size), "occupied",
                         static_cast<unsigned long long>(page->used), "name", name.get());
}

// ---------------------------------------------------------------------------------------------
// Python methods

// Parameters bound to no value (their default removed through __defaults__) take the default the
// method documents.
int flag_arg(PyObject *value, bool fallback) { return value ? PyObject_IsTrue(value) : fallback; }

int size_arg(PyObject *value, size_t fallback, size_t *out) {
    if (!value) {
        *out = fallback;
        return 0;
    }
    return pyrt::to_size_t(value, out);
}

// A prefix argument is exactly a str or None.
int prefix_type_arg(PyObject *value) {
    return pyrt::check_exact_type(value ? value : Py_None, &PyUnicode_Type, "shm_prefix", true);
}

// Its UTF-8 bytes; None and "" select the default prefix (*out NULL).
int prefix_bytes(PyObject *value, const char **out) {
    *out = nullptr;
    if (!value || value == Py_None || PyUnicode_GET_LENGTH(value) == 0) return 0;
    Py_ssize_t size;
    const char *bytes = PyUnicode_AsUTF8AndSize(value, &size);
    if (!bytes) return -1;
    if (std::strlen(bytes) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, text::EMBEDDED_NUL);
        return -1;
    }
    *out = bytes;
    return 0;
}

PyObject *calloc_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    size_t size;
    int with_lock;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || size_arg(v[0], 0, &size) < 0 ||
        (with_lock = flag_arg(v[1], true)) < 0)
        return nullptr;
    return do_calloc(as_self(args[0]), size, with_lock);
}

PyObject *request_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[3];
    size_t size;
    int scan_all_pages, with_lock;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || size_arg(v[0], 0, &size) < 0 ||
        (scan_all_pages = flag_arg(v[1], true)) < 0 || (with_lock = flag_arg(v[2], true)) < 0)
        return nullptr;
    return do_request(as_self(args[0]), size, scan_all_pages, with_lock);
}

PyObject *free_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    int with_lock;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || (with_lock = flag_arg(v[1], true)) < 0)
        return nullptr;
    if (do_free(as_self(args[0]), v[0], with_lock) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *reclaim_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    int with_lock;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || (with_lock = flag_arg(v[0], true)) < 0)
        return nullptr;
    if (do_reclaim(as_self(args[0]), with_lock) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Runs a scan of /dev/shm (the layer's sweep, a stale scan) with the interpreter's lock let go:
// what the directory holds is anybody's, and the layer scans nothing on a thread that holds it.
template <class Scan>
void scan_without_gil(Scan scan) {
    Py_BEGIN_ALLOW_THREADS scan();
    Py_END_ALLOW_THREADS
}

PyObject *extend_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[2];
    size_t capacity;
    int with_lock;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || size_arg(v[0], 0, &capacity) < 0 ||
        (with_lock = flag_arg(v[1], true)) < 0)
        return nullptr;
    // The page is made with the interpreter's lock held, so the sweep that making it may call for
    // is taken first.
    scan_without_gil([] { win::sweep_shm_leftovers(win::TRUE); });
    return do_extend(as_self(args[0]), capacity, with_lock);
}

struct DanglingSearch {
    const char *prefix;
    win::DWORD id = 0;
    win::WCHAR root[vorda::AP_SHM_NAME_LEN];  // the kernel name of the root found
};

// The roots that dangling() has mapped in this process, by kernel name. Each root's view and
// handle stay for the process's life: they keep it openable under the name returned. A root
// found again is answered from here rather than mapped once more. The records a forked child
// inherits are its parent's holds, not the child's: the child forgets them (rather than telling
// them apart by a process id, which in another pid namespace may be its own) and maps the roots
// for itself.
struct KeptRoots {
    std::mutex lock;  // held for a lookup or an insertion alone: taken around every fork
    std::unordered_set<std::u16string> names;  // the kernel names of the roots this process holds
};

KeptRoots &kept_roots() {
    static auto *const kept = new KeptRoots{};  // never destroyed: the holds outlive the module
    return *kept;
}

void take_kept_roots() { kept_roots().lock.lock(); }
void give_back_kept_roots() { kept_roots().lock.unlock(); }
void forget_kept_roots() { kept_roots().names.clear(); }
constexpr win::ForkState kept_roots_state{.name = "pagewarden.kept_roots",
                                          .take = take_kept_roots,
                                          .give_back = give_back_kept_roots,
                                          .reset = forget_kept_roots,
                                          .hold = take_kept_roots,
                                          .release = give_back_kept_roots};
[[maybe_unused]] const bool kept_roots_entered = (win::enter_fork_state(&kept_roots_state), true);

bool kept_here(const win::WCHAR *name) {
    KeptRoots &kept = kept_roots();
    bool here = false;
    kept.lock.lock();
    try {
        here = kept.names.contains(name);
    } catch (const std::bad_alloc &) {
    }
    kept.lock.unlock();
    return here;
}

// Records a root just mapped. Without the memory for the record it is mapped again next time.
void keep(const win::WCHAR *name) {
    KeptRoots &kept = kept_roots();
    kept.lock.lock();
    try {
        kept.names.emplace(name);
    } catch (const std::bad_alloc &) {
    }
    kept.lock.unlock();
}

// Maps the root and keeps it (see KeptRoots); false when it cannot be mapped.
bool map_and_keep(const win::WCHAR *probe) {
    const win::DWORD access = win::FILE_MAP_READ | win::FILE_MAP_WRITE;
    win::HANDLE mapping = win::OpenFileMappingW(access, win::FALSE, probe);
    if (mapping == nullptr) return false;
    void *view = win::MapViewOfFile(mapping, access, 0, 0, vorda::AP_SHM_ROOT_SIZE);
    if (view == nullptr) {
        win::CloseHandle(mapping);
        return false;
    }
    keep(probe);
    return true;
}

// The roots listed under the prefix are tried in the probe loop's order; the first of a dead
// process that maps (or that this process already keeps) is the answer.
bool try_dangling(win::DWORD id, void *context) {
    auto *search = static_cast<DanglingSearch *>(context);
    win::WCHAR *probe = search->root;
    if (!vorda::c_shm_probe_name(search->prefix, "ac", id, probe)) return true;  // no root bears a cut name
    if (!vorda::c_shm_root_abandoned(probe, id)) return true;
    if (!kept_here(probe) && !map_and_keep(probe)) return true;
    search->id = id;
    return false;
}

// The answer is the root's kernel name, a str of its units.
PyObject *find_dangling(const char *prefix) {
    DanglingSearch search{prefix};
    scan_without_gil([&] { vorda::c_shm_each_root_id(prefix, try_dangling, &search); });
    if (search.id == 0) {
        errno = ENOENT;
        return PyList_New(0);
    }
    char printable[4 * vorda::AP_SHM_NAME_LEN];  // the notice's text: controls escaped
    vorda::c_shm_printable_name(search.root, printable, sizeof printable);
    std::fprintf(stderr, text::DANGLING_NOTICE, printable, static_cast<unsigned long>(search.id));
    Ref name(PyUnicode_FromKindAndData(
        PyUnicode_2BYTE_KIND, search.root,
        static_cast<Py_ssize_t>(std::char_traits<win::WCHAR>::length(search.root))));
    return name ? Py_BuildValue("[O]", name.get()) : nullptr;
}

PyObject *dangling_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    const char *prefix;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || prefix_type_arg(v[0]) < 0 ||
        prefix_bytes(v[0], &prefix) < 0)
        return nullptr;
    return find_dangling(prefix ? prefix : vorda::AP_SHM_ALLOCATOR_PREFIX);
}

PyObject *cleanup_dangling_impl(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[1];
    const char *prefix;
    if (pyrt::bind_function_args(func, args, nargs, kwnames, v) < 0 || prefix_type_arg(v[0]) < 0 ||
        prefix_bytes(v[0], &prefix) < 0)
        return nullptr;
    scan_without_gil([&] { vorda::c_shm_cleanup_stale(prefix); });
    Py_RETURN_NONE;
}

// The note of a new allocator's failure: what errno says, the file of the root it tried to make,
// and what to do. A busy name has its note already (raise_os_error).
void note_init_failure(int err, const char *prefix) {
    const size_t prefix_len = std::strlen(prefix);
    if (err == ENAMETOOLONG && prefix_len >= vorda::AP_SHM_PREFIX_MAX) {
        pyrt::add_note(text::INIT_PREFIX_TOO_LONG, std::strerror(err), prefix_len,
                       vorda::AP_SHM_PREFIX_MAX - 1);
        return;
    }
    if (err == EWOULDBLOCK) return;
    win::WCHAR kernel_name[vorda::AP_SHM_NAME_LEN];
    char path[vorda::AP_SHM_NAME_LEN + 16] = "";
    if (vorda::c_shm_probe_name(prefix, "ac", static_cast<unsigned long>(win::GetCurrentProcessId()),
                                kernel_name))
        win::shm_object_path(kernel_name, path, sizeof path);
    const char *way_out = "";
    switch (err) {
        case EEXIST:
            way_out = text::INIT_NAME_HELD;
            break;
        case EACCES:
            way_out = text::INIT_NAME_REFUSED;
            break;
        case ENOSPC:
            way_out = text::INIT_NO_ROOM;
            break;
        case EMFILE:
        case ENFILE:
            way_out = text::INIT_NO_DESCRIPTOR;
            break;
        default:
            break;
    }
    pyrt::add_note(text::INIT_FAILED_NOTE, std::strerror(err), path, way_out);
}

// values: region_size, shm_prefix. 0, or -1 with an exception.
int init_with(PyObject *op, PyObject *const *v, PyObject *) {
    size_t region_size;
    if (size_arg(v[0], vorda::AP_SHM_ALLOCATOR_DEFAULT_REGION_SIZE, &region_size) < 0 ||
        prefix_type_arg(v[1]) < 0)
        return -1;
    // The region size only switches creation on: the root always has its fixed size.
    if (region_size == 0) return 0;
    Self *self = as_self(op);
    if (self->ctx) {
        raise_named(PyExc_RuntimeError, self, text::ALREADY_INITIALIZED);
        return -1;
    }
    const char *prefix;
    if (prefix_bytes(v[1], &prefix) < 0) return -1;
    vorda::shm_allocator_ctx *ctx = nullptr;
    scan_without_gil([&] { ctx = vorda::pagewarden_new(nullptr, prefix); });
    if (ctx && self->ctx) {  // another thread initialised the object meanwhile
        vorda::pagewarden_free(ctx);
        raise_named(PyExc_RuntimeError, self, text::ALREADY_INITIALIZED);
        return -1;
    }
    if (!ctx) {
        const int err = errno;
        Ref message(PyUnicode_FromString(text::INIT_FAILED));
        if (message) raise_os_error(err, message.get());
        if (message) note_init_failure(err, prefix ? prefix : vorda::AP_SHM_ALLOCATOR_PREFIX);
        return -1;
    }
    auto *live = new (std::nothrow) NtShmLiveBlocks;
    if (!live) {
        vorda::pagewarden_free(ctx);
        PyErr_NoMemory();
        return -1;
    }
    self->ctx = ctx;
    self->live = live;
    self->owner = 1;
    return 0;
}

const char *const init_names[] = {"region_size", "shm_prefix"};
constexpr pyrt::InitSpec init = {{"__init__", init_names, 2, 0, nullptr}, &init_function, init_with};

// ---------------------------------------------------------------------------------------------
// The native method table

void *slot_c_calloc(Self *self, size_t size, win::CRITICAL_SECTION *lock) {
    if (!require_ctx(self)) return nullptr;
    return allocate_recorded(self, lock, [&] { return vorda::c_shm_calloc(self->ctx, size, lock); });
}

void *slot_c_request(Self *self, size_t size, int scan_all_pages, win::CRITICAL_SECTION *lock) {
    if (!require_ctx(self)) return nullptr;
    return allocate_recorded(self, lock,
                             [&] { return vorda::c_shm_request(self->ctx, size, scan_all_pages, lock); });
}

int slot_c_free(Self *self, void *payload, win::CRITICAL_SECTION *lock) {
    if (!require_ctx(self)) return -1;
    if (payload == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (release_recorded(self, payload, lock)) return 0;
    raise_named(PyExc_ValueError, self, text::NOT_A_LIVE_BLOCK);
    return -1;
}

// The slots of the Python-level methods: a subclass's override, called with the slot's arguments
// as Python objects, else the native body.

PyObject *slot_calloc(Self *self, size_t size, bool with_lock) {
    return pyrt::dispatch_override(
        as_object(self), method_names.calloc, calloc_impl, nullptr,
        [&] { return do_calloc(self, size, with_lock); },
        [&](PyObject *override) {
            Ref size_obj(PyLong_FromSize_t(size));
            return pyrt::call_made(override, {size_obj.get(), flag_object(with_lock)});
        });
}

PyObject *slot_request(Self *self, size_t size, bool scan_all_pages, bool with_lock) {
    return pyrt::dispatch_override(
        as_object(self), method_names.request, request_impl, nullptr,
        [&] { return do_request(self, size, scan_all_pages, with_lock); },
        [&](PyObject *override) {
            Ref size_obj(PyLong_FromSize_t(size));
            return pyrt::call_made(override,
                                   {size_obj.get(), flag_object(scan_all_pages), flag_object(with_lock)});
        });
}

int slot_free(Self *self, PyObject *buffer, bool with_lock) {
    return pyrt::dispatch_override(
        as_object(self), method_names.free, free_impl, -1, [&] { return do_free(self, buffer, with_lock); },
        [&](PyObject *override) {
            return Ref(pyrt::call_made(override, {buffer, flag_object(with_lock)})) ? 0 : -1;
        });
}

int slot_reclaim(Self *self, bool with_lock) {
    return pyrt::dispatch_override(
        as_object(self), method_names.reclaim, reclaim_impl, -1, [&] { return do_reclaim(self, with_lock); },
        [&](PyObject *override) {
            return Ref(pyrt::call_made(override, {flag_object(with_lock)})) ? 0 : -1;
        });
}

// Native callers rely on a dict, so an override's other results are refused.
PyObject *slot_extend(Self *self, size_t capacity, bool with_lock) {
    return pyrt::dispatch_override(
        as_object(self), method_names.extend, extend_impl, nullptr,
        [&] { return do_extend(self, capacity, with_lock); },
        [&](PyObject *override) -> PyObject * {
            Ref capacity_obj(PyLong_FromSize_t(capacity));
            Ref result(pyrt::call_made(override, {capacity_obj.get(), flag_object(with_lock)}));
            if (result && !PyDict_Check(result.get())) {
                raise_named(PyExc_TypeError, self, text::OVERRIDE_NOT_DICT, Py_TYPE(result.get())->tp_name);
                return nullptr;
            }
            return result.release();
        });
}

NtSharedMemoryAllocatorTable allocator_table = {
    .c_calloc = slot_c_calloc,
    .c_request = slot_c_request,
    .c_free = slot_c_free,
    .calloc = slot_calloc,
    .request = slot_request,
    .free = slot_free,
    .reclaim = slot_reclaim,
    .extend = slot_extend,
};

// ---------------------------------------------------------------------------------------------
// Properties

vorda::shm_root_region *root_of(PyObject *op) {
    Self *self = as_self(op);
    return self->ctx ? vorda::c_shm_root(self->ctx) : nullptr;
}

// The root for a property: false with the RuntimeError set when it cannot be read (see
// refuse_uncopied); root NULL for an uninitialised object.
bool readable_root(PyObject *op, vorda::shm_root_region *&root) {
    root = root_of(op);
    return root == nullptr || !refuse_uncopied(as_self(op), root);
}

PyObject *get_name(PyObject *op, void *) {
    vorda::shm_root_region *root;
    if (!readable_root(op, root)) return nullptr;
    return root ? text_field(root->name, sizeof root->name) : Py_NewRef(Py_None);
}

PyObject *get_shm_prefix(PyObject *op, void *) {
    vorda::shm_root_region *root;
    if (!readable_root(op, root)) return nullptr;
    return root ? text_field(root->shm_prefix, sizeof root->shm_prefix) : Py_NewRef(Py_None);
}

PyObject *get_pid(PyObject *op, void *) {
    vorda::shm_root_region *root;
    if (!readable_root(op, root)) return nullptr;
    return root ? PyLong_FromUnsignedLong(static_cast<uint32_t>(root->pid)) : PyLong_FromLong(-1);
}

// closure: offset of a uint64_t field of the root.
uint64_t &root_field(vorda::shm_root_region *root, void *closure) {
    return *reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(root) +
                                         reinterpret_cast<uintptr_t>(closure));
}

PyObject *get_count(PyObject *op, void *closure) {
    vorda::shm_root_region *root;
    if (!readable_root(op, root)) return nullptr;
    return root ? PyLong_FromUnsignedLongLong(root_field(root, closure)) : PyLong_FromLong(-1);
}

PyObject *get_autopage(PyObject *op, void *closure) {
    vorda::shm_root_region *root;
    if (!readable_root(op, root)) return nullptr;
    if (!root) {
        raise_named(PyExc_RuntimeError, as_self(op), text::UNINITIALIZED);
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(root_field(root, closure));
}

// Stored as given: an alignment of 0 makes later page creation fail, it cannot wrap a size.
int set_autopage(PyObject *op, PyObject *value, void *closure) {
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, text::DELETE_REFUSED);
        return -1;
    }
    uint64_t v;
    if (pyrt::to_uint64(value, &v) < 0) return -1;
    vorda::shm_root_region *root;
    if (!readable_root(op, root)) return -1;
    if (!root) {
        raise_named(PyExc_RuntimeError, as_self(op), text::UNINITIALIZED);
        return -1;
    }
    root_field(root, closure) = v;
    return 0;
}

PyObject *get_owner(PyObject *op, void *) {
    int owner;
    Py_BEGIN_CRITICAL_SECTION(op);
    owner = as_self(op)->owner;
    Py_END_CRITICAL_SECTION();
    return PyBool_FromLong(owner);
}

void *root_offset(size_t offset) { return reinterpret_cast<void *>(static_cast<uintptr_t>(offset)); }

PyGetSetDef allocator_getset[] = {
    {"name", get_name, nullptr, text::NAME_DOC, nullptr},
    {"pid", get_pid, nullptr, nullptr, nullptr},
    {"mapped_size", get_count, nullptr, nullptr, root_offset(offsetof(vorda::shm_root_region, mapped_size))},
    {"mapped_pages", get_count, nullptr, nullptr, root_offset(offsetof(vorda::shm_root_region, page_count))},
    {"autopage_capacity", get_autopage, set_autopage, nullptr,
     root_offset(offsetof(vorda::shm_root_region, autopage_capacity))},
    {"autopage_capacity_max", get_autopage, set_autopage, nullptr,
     root_offset(offsetof(vorda::shm_root_region, autopage_capacity_max))},
    {"autopage_alignment", get_autopage, set_autopage, nullptr,
     root_offset(offsetof(vorda::shm_root_region, autopage_alignment))},
    {"shm_prefix", get_shm_prefix, nullptr, text::SHM_PREFIX_DOC, nullptr},
    {"owner", get_owner, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

// ---------------------------------------------------------------------------------------------
// Type slots

PyObject *allocator_new(PyTypeObject *type, PyObject *, PyObject *) {
    Self *self = as_self(type->tp_alloc(type, 0));  // ctx NULL, owner 0, live NULL
    if (self) self->table = &allocator_table;
    return as_object(self);
}

// Every page view and handle goes with the context; blocks and views go with their pages.
void allocator_dealloc(PyObject *op) {
    Self *self = as_self(op);
    PyObject *pending = PyErr_GetRaisedException();
    if (self->owner && self->ctx) vorda::pagewarden_free(self->ctx);
    self->ctx = nullptr;
    delete self->live;
    self->live = nullptr;
    // A static base leaves the reference on a heap subclass to the subclass's own dealloc.
    Py_TYPE(op)->tp_free(op);
    PyErr_SetRaisedException(pending);
}

PyObject *formatted_attr(PyObject *op, const char *name) {
    Ref value(PyObject_GetAttrString(op, name));
    return value ? format_simple(value.get()) : nullptr;
}

PyObject *allocator_repr(PyObject *op) {
    Ref name(class_name(as_self(op)));
    if (!name) return nullptr;
    if (!root_of(op)) return PyUnicode_FromFormat(text::REPR_UNINITIALIZED, name.get());
    Ref shm_name(formatted_attr(op, "name"));
    Ref pid(shm_name ? formatted_attr(op, "pid") : nullptr);
    return pid ? PyUnicode_FromFormat(text::REPR, name.get(), shm_name.get(), pid.get()) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Methods, their parameters and defaults

const char *const calloc_names[] = {"size", "with_lock"};
const char *const request_names[] = {"size", "scan_all_pages", "with_lock"};
const char *const free_names[] = {"buffer", "with_lock"};
const char *const reclaim_names[] = {"with_lock"};
const char *const extend_names[] = {"capacity", "with_lock"};
const char *const prefix_names[] = {"shm_prefix"};

#define METHOD(NAME, IMPL, NAMES, REQUIRED, DOC)                                               \
    pyrt::FunctionSpec {                                                                       \
        .name = NAME, .qualname = nullptr, .doc = DOC, .impl = IMPL,                           \
        .params = {NAME, NAMES, static_cast<Py_ssize_t>(std::size(NAMES)), REQUIRED, nullptr}, \
        .is_method = true                                                                      \
    }

const pyrt::FunctionSpec init_spec = METHOD("__init__", pyrt::init_method<init>, init_names, 0, nullptr);
const pyrt::FunctionSpec calloc_spec = METHOD("calloc", calloc_impl, calloc_names, 1, text::CALLOC_DOC);
const pyrt::FunctionSpec request_spec = METHOD("request", request_impl, request_names, 1, text::REQUEST_DOC);
const pyrt::FunctionSpec free_spec = METHOD("free", free_impl, free_names, 1, text::FREE_DOC);
const pyrt::FunctionSpec reclaim_spec = METHOD("reclaim", reclaim_impl, reclaim_names, 0, text::RECLAIM_DOC);
const pyrt::FunctionSpec extend_spec = METHOD("extend", extend_impl, extend_names, 0, text::EXTEND_DOC);
const pyrt::FunctionSpec dangling_spec =
    METHOD("dangling", dangling_impl, prefix_names, 0, text::DANGLING_DOC);
const pyrt::FunctionSpec cleanup_dangling_spec =
    METHOD("cleanup_dangling", cleanup_dangling_impl, prefix_names, 0, text::CLEANUP_DANGLING_DOC);

#undef METHOD

int add_method(const pyrt::FunctionSpec &spec, PyObject *defaults) {
    Ref owned(defaults);
    return owned ? pyrt::add_method(&AllocatorType, &spec, owned.get()) : -1;
}

}  // namespace

constexpr char BLOCK_BUFFER_DOC[] =
    "The payload of one shared-memory block, exported to the memoryviews over it.";

int pagewarden_ready_allocator_class(PyObject *module) {
    if (pyrt::ready_class(
            nullptr, {.type = &BlockBufferType,
                      .name = "vorda.allocator_protocol.pagewarden.ShmBlockBuffer",
                      .basicsize = sizeof(BlockBufferObject),
                      .dealloc = block_buffer_dealloc,
                      .as_buffer = &block_buffer_procs,
                      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      .doc = BLOCK_BUFFER_DOC,
                      .traverse = block_buffer_traverse}) < 0)
        return -1;
    if (pyrt::ready_class(nullptr, {.type = &PlainBlockBufferType,
                                    .name = "vorda.allocator_protocol.pagewarden.ShmBlockBuffer",
                                    .basicsize = sizeof(BlockBufferObject),
                                    .dealloc = plain_block_buffer_dealloc,
                                    .as_buffer = &block_buffer_procs,
                                    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                    .doc = BLOCK_BUFFER_DOC}) < 0)
        return -1;
    return pyrt::ready_class(module, {.type = &AllocatorType,
                                      .name = "vorda.allocator_protocol.pagewarden.NtSharedMemoryAllocator",
                                      .basicsize = sizeof(NtSharedMemoryAllocatorObject),
                                      .dealloc = allocator_dealloc,
                                      .repr = allocator_repr,
                                      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                                      .doc = text::CLASS_DOC,
                                      .getset = allocator_getset,
                                      .init = pyrt::init_slot<init>,
                                      .new_ = allocator_new,
                                      .table = &allocator_table,
                                      .pickling = text::PICKLING_REFUSED});
}

int pagewarden_install_allocator_methods() {
    method_names = {PyUnicode_InternFromString("calloc"), PyUnicode_InternFromString("request"),
                    PyUnicode_InternFromString("free"), PyUnicode_InternFromString("reclaim"),
                    PyUnicode_InternFromString("extend")};
    if (!method_names.calloc || !method_names.request || !method_names.free || !method_names.reclaim ||
        !method_names.extend)
        return -1;
    if (add_method(init_spec,
                   Py_BuildValue("(KO)",
                                 static_cast<unsigned long long>(vorda::AP_SHM_ALLOCATOR_DEFAULT_REGION_SIZE),
                                 Py_None)) < 0 ||
        add_method(calloc_spec, Py_BuildValue("(O)", Py_True)) < 0 ||
        add_method(request_spec, Py_BuildValue("(OO)", Py_True, Py_True)) < 0 ||
        add_method(free_spec, Py_BuildValue("(O)", Py_True)) < 0 ||
        add_method(reclaim_spec, Py_BuildValue("(O)", Py_True)) < 0 ||
        add_method(extend_spec, Py_BuildValue("(iO)", 0, Py_True)) < 0 ||
        add_method(dangling_spec, Py_BuildValue("(O)", Py_None)) < 0 ||
        add_method(cleanup_dangling_spec, Py_BuildValue("(O)", Py_None)) < 0)
        return -1;
    init_function = PyObject_GetAttrString(reinterpret_cast<PyObject *>(&AllocatorType), "__init__");
    return init_function ? 0 : -1;
}
