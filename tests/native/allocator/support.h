// Helpers shared by the allocator tests: owned allocators and contexts, unique shared-memory
// prefixes, a lock probe, a listener that records events, and exact-text death-test patterns.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorda/allocator_protocol/core/protocol.h"

namespace vorda::test {

struct HeapDeleter {
    void operator()(heap_allocator *a) const { c_heap_allocator_free(a); }
};
using HeapPtr = std::unique_ptr<heap_allocator, HeapDeleter>;

struct CtxDeleter {
    void operator()(shm_allocator_ctx *c) const { pagewarden_free(c); }
};
using CtxPtr = std::unique_ptr<shm_allocator_ctx, CtxDeleter>;

// A prefix no other test or test run uses: "/vorda_t<pid>_<n>".
inline std::string unique_prefix(const char *lead = "/") {
    static int counter = 0;
    return std::string(lead) + "vorda_t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

inline std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

inline std::string narrow(const win::WCHAR *w) {
    std::string s;
    for (; *w != 0; ++w) s.push_back(static_cast<char>(*w));
    return s;
}

// True when another thread can take the lock within a second, i.e. nobody left it held. A lock
// left held blocks the probe thread for good; it is detached so that the test fails, not hangs.
inline bool lock_is_free(win::CRITICAL_SECTION *lock) {
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::thread([lock, taken] {
        win::EnterCriticalSection(lock);
        win::LeaveCriticalSection(lock);
        taken->store(true);
    }).detach();
    for (int i = 0; i < 100 && !taken->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return taken->load();
}

// A regular expression matching text literally, for death tests on exact messages.
inline std::string literally(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Listener events as they arrive: which listener, which event, which payload.
struct Event {
    int listener;
    int code;
    void *payload;
    bool operator==(const Event &) const = default;
};

struct Recorder {
    std::vector<Event> events;
};

// The user data of a recording listener: its number and the shared recorder.
struct ListenerTag {
    Recorder *recorder;
    int listener;
};

inline void record_event(int event, void *payload, void *user_data) {
    auto *tag = static_cast<ListenerTag *>(user_data);
    tag->recorder->events.push_back({tag->listener, event, payload});
}

// Appends a calloc'd listener node at the end of the header's list, as a registrant would.
inline callback_node *add_listener(allocator_protocol *header, ap_listener_fn fn, void *user_data) {
    auto *node = static_cast<callback_node *>(std::calloc(1, sizeof(callback_node)));
    node->fn = reinterpret_cast<void *>(fn);
    node->user_data = user_data;
    node->handle = node;
    callback_node **link = &header->callbacks;
    while (*link != nullptr) link = &(*link)->next;
    *link = node;
    return node;
}

// Links child as the last child of owner.
inline void adopt(allocator_protocol *owner, allocator_protocol *child) {
    child->owner = owner;
    allocator_protocol **link = &owner->first_child;
    allocator_protocol *prev = nullptr;
    while (*link != nullptr) {
        prev = *link;
        link = &(*link)->next_sibling;
    }
    *link = child;
    child->prev_sibling = prev;
}

}  // namespace vorda::test
