// CRITICAL_SECTION: a recursive in-process lock in 40 bytes, as on 64-bit Windows (the layouts
// that embed one rely on that size), entered and left inline.
//
// The allocators take it twice for every block they hand out and take back, so its uncontended
// path is what an allocation costs beyond the bin pop:
//
//   state (in the 40 bytes)   word      0 free, 1 held
//                             waiters   threads parked on word, or about to park
//                             recursion entries of the owner not yet left (64 bits: no program
//                                       enters a section 2^64 times)
//                             owner     id of the holder, 0 when free: a number the layer gives
//                                       each thread once from a 64-bit count (see new_thread_id)
//                                       and never again, so a thread that exits holding a section
//                                       leaves it held, not to a later thread
//
//   enter   the owner again: recursion + 1. While the process has a single thread (glibc's
//           __libc_single_threaded; starting a thread is a full barrier) the free word is taken
//           with plain stores; otherwise with one compare-and-swap. Contended: enter_contended.
//   leave   only the owner leaves (a foreign leave changes nothing, as a recursive POSIX mutex
//           refuses it); the last leave frees the word with a release store, no atomic
//           read-modify-write, and wakes a parked thread when waiters says there is one.
//
// The release store followed by a plain read of waiters could miss a thread that is just about
// to park; the parking side closes that window (see enter_contended in sync.cpp), provided the
// read comes after the store in the program: a compiler fence keeps it there (a release store
// alone lets a later load move above it).
#pragma once

#include <sys/single_threaded.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/export.h"

namespace win {

struct CRITICAL_SECTION {
    alignas(8) unsigned char storage[40];
};
static_assert(sizeof(CRITICAL_SECTION) == 40);

namespace cs_detail {

struct State {
    std::atomic<uint32_t> word;
    std::atomic<uint32_t> waiters;
    uint64_t recursion;
    std::atomic<uint64_t> owner;
};
static_assert(sizeof(State) <= sizeof(CRITICAL_SECTION::storage));
static_assert(alignof(State) <= alignof(CRITICAL_SECTION));
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

inline State *state_of(CRITICAL_SECTION *cs) { return std::launder(reinterpret_cast<State *>(cs->storage)); }

// This thread's owner id as this module last asked for it, 0 until then. Each module keeps its own
// copy (the sections are entered inline), and every copy holds the number that the one platform
// library of the process gave this thread, so all modules agree on who holds a section. A forked
// child's thread keeps its number: no thread of the child can have been given it.
inline constinit thread_local uint64_t thread_id __attribute__((tls_model("initial-exec"))) = 0;

// The slow paths, out of line: this thread's number from the library (the same on every call, a
// new one for every thread); park until the word is free and take it; wake one parked thread.
VORDA_PLATFORM_API_BEGIN
uint64_t new_thread_id() noexcept;
void enter_contended(State *s);
void wake_one(State *s);
VORDA_PLATFORM_API_END

inline uint64_t self() {
    uint64_t id = thread_id;
    if (id == 0) [[unlikely]]
        id = thread_id = new_thread_id();
    return id;
}

}  // namespace cs_detail

VORDA_PLATFORM_API_BEGIN
void InitializeCriticalSection(CRITICAL_SECTION *cs) noexcept;
void DeleteCriticalSection(CRITICAL_SECTION *cs) noexcept;
VORDA_PLATFORM_API_END

inline void EnterCriticalSection(CRITICAL_SECTION *cs) {
    if (cs == nullptr) return;
    cs_detail::State *s = cs_detail::state_of(cs);
    const uint64_t me = cs_detail::self();
    if (s->owner.load(std::memory_order_relaxed) == me) {
        ++s->recursion;
        return;
    }
    if (__libc_single_threaded && s->word.load(std::memory_order_relaxed) == 0) [[likely]] {
        s->word.store(1, std::memory_order_relaxed);
        // Keeps the compiler from moving the guarded accesses above the store.
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        uint32_t expected = 0;
        if (!s->word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) [[unlikely]]
            cs_detail::enter_contended(s);
    }
    s->owner.store(me, std::memory_order_relaxed);
    s->recursion = 1;
}

inline void LeaveCriticalSection(CRITICAL_SECTION *cs) {
    if (cs == nullptr) return;
    cs_detail::State *s = cs_detail::state_of(cs);
    if (s->owner.load(std::memory_order_relaxed) != cs_detail::self()) [[unlikely]]
        return;
    if (--s->recursion != 0) return;
    s->owner.store(0, std::memory_order_relaxed);
    s->word.store(0, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the read of waiters stays below the store
    if (s->waiters.load(std::memory_order_relaxed) != 0) [[unlikely]]
        cs_detail::wake_one(s);
}

}  // namespace win
