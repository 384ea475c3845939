// vorda.allocator_protocol.sharegate: SHAREGATE ("shm_allocator_ctx *"), the shared-memory
// context of the default schematics.
//
// The context is made under a prefix of its own, so that an NtSharedMemoryAllocator with the
// default prefix can live in the same process. It lives as long as the process.
//
// A context that cannot be made at import (a full /dev/shm, no descriptor left) leaves SHAREGATE
// NULL and warns; the importers then fall back to calloc or fail their shared-memory allocations.
// Such a failure is not kept: SHAREGATE_RENEW ("shm_allocator_ctx *(*)(void)"), which the
// importers call at each shared construction while SHAREGATE is NULL, tries again, at most once a
// second, and sets SHAREGATE once it succeeds.
//
// SHAREGATE_ERRNO ("int") is the errno of the last try that failed (ENOSPC, EMFILE, EEXIST ...),
// 0 while there is a context or none was asked for: the reason of every shared construction that
// fails for want of the context, which the caller's own errno (EINVAL: no context) is not.
//
// Setting the environment variable VORDA_SHAREGATE_NULL to a non-empty value makes the module
// export NULL instead, and never try again; tests of those paths use it in a subprocess.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "pyrt/pyrt.h"
#include "vorda/allocator_protocol/core/shm.h"

namespace {

constexpr char SHAREGATE_PREFIX[] = "/c_vorda_sharegate";
constexpr char RENEW_SIGNATURE[] = "shm_allocator_ctx *(*)(void)";
constexpr int64_t retry_after_ns = 1'000'000'000;

vorda::shm_allocator_ctx *SHAREGATE = nullptr;
int SHAREGATE_ERRNO = 0;
bool null_by_request = false;
int64_t last_try_ns = 0;

int64_t monotonic_ns() {
    struct timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Makes the context: NULL with errno (kept in SHAREGATE_ERRNO) when it cannot be had now.
vorda::shm_allocator_ctx *make_context() {
    last_try_ns = monotonic_ns();
    errno = 0;
    vorda::shm_allocator_ctx *ctx = vorda::pagewarden_new(nullptr, SHAREGATE_PREFIX);
    if (ctx == nullptr && errno == 0) errno = ENOMEM;
    std::atomic_ref(SHAREGATE_ERRNO).store(ctx != nullptr ? 0 : errno, std::memory_order_relaxed);
    return ctx;
}

// The context, made again when it is missing and the last try is a second old; NULL with errno
// the reason of the last try that failed (the caller's errno is kept when there is none). A thread
// that finds another one trying goes on without it.
std::mutex trying;  // never destroyed (trivially): a daemon thread may still call at exit
void take_trying() { trying.lock(); }
void give_back_trying() { trying.unlock(); }
// Held while a context is made, around no wait: taken around every fork, so that the child's
// renewals are not left to a thread it does not have.
constexpr win::ForkState trying_state{.name = "sharegate.renew",
                                      .take = take_trying,
                                      .give_back = give_back_trying,
                                      .hold = take_trying,
                                      .release = give_back_trying};
[[maybe_unused]] const bool trying_entered = (win::enter_fork_state(&trying_state), true);

vorda::shm_allocator_ctx *renew() {
    vorda::shm_allocator_ctx *ctx = std::atomic_ref(SHAREGATE).load(std::memory_order_acquire);
    if (ctx != nullptr || null_by_request) return ctx;
    std::unique_lock g(trying, std::try_to_lock);
    if (g.owns_lock()) {
        ctx = std::atomic_ref(SHAREGATE).load(std::memory_order_acquire);
        if (ctx == nullptr && monotonic_ns() - last_try_ns >= retry_after_ns) {
            const int err = errno;
            if ((ctx = make_context()) != nullptr) {
                errno = err;
                std::atomic_ref(SHAREGATE).store(ctx, std::memory_order_release);
            }
        }
        if (ctx != nullptr) return ctx;
    }
    if (const int why = std::atomic_ref(SHAREGATE_ERRNO).load(std::memory_order_relaxed)) errno = why;
    return nullptr;
}

vorda::shm_allocator_ctx *(*SHAREGATE_RENEW)() = renew;

int sharegate_body(PyObject *module) {
    if (pyrt::export_variable(module, "SHAREGATE", &SHAREGATE, "shm_allocator_ctx *") < 0 ||
        pyrt::export_variable(module, "SHAREGATE_RENEW", &SHAREGATE_RENEW, RENEW_SIGNATURE) < 0 ||
        pyrt::export_variable(module, "SHAREGATE_ERRNO", &SHAREGATE_ERRNO, "int") < 0)
        return -1;
    if (PyModule_AddStringConstant(module, "SHAREGATE_PREFIX", SHAREGATE_PREFIX) < 0) return -1;
    const char *null_switch = std::getenv("VORDA_SHAREGATE_NULL");
    if (null_switch && *null_switch) {
        null_by_request = true;
        return 0;
    }
    if (SHAREGATE) return 0;  // a repeated import keeps the context

    // Making the root scans /dev/shm, which the layer does only on a thread that lets other threads
    // of the interpreter run meanwhile. (The tries of SHAREGATE_RENEW come from inside allocations
    // that hold the interpreter's lock, and so make the context without a scan.)
    vorda::shm_allocator_ctx *ctx = nullptr;
    Py_BEGIN_ALLOW_THREADS ctx = make_context();
    Py_END_ALLOW_THREADS SHAREGATE = ctx;
    if (!SHAREGATE) {
        // Without a context the package still works from heap memory; say why shared memory won't
        // for now. The root's name carries the process id, so a live process of another pid
        // namespace that shares /dev/shm and has the same id, or an object of another user under
        // that name, keeps this process from having one.
        const int err = errno;
        win::WCHAR root[vorda::AP_SHM_NAME_LEN];
        const bool taken_by_live =
            err == EEXIST &&
            vorda::c_shm_probe_name(SHAREGATE_PREFIX, "ac", win::GetCurrentProcessId(), root) &&
            win::shm_maker_holds(root) == 1;
        const char *why = taken_by_live
                              ? ": its root's name is held by a live process of another pid namespace"
                          : vorda::c_shm_name_taken(err)
                              ? ": its root's name holds an object this process may not use; start the "
                                "process again to have another name"
                              : "; shared use tries again, at most once a second";
        char message[300];
        PyOS_snprintf(message, sizeof message, "sharegate: no shared-memory context (%s%s)",
                      std::strerror(err), why);
        return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
    }
    return 0;
}

}  // namespace

PYRT_MODULE(sharegate, "vorda.allocator_protocol.sharegate", nullptr, sharegate_body)
