// The allocator-protocol header: allocation on each back end, release, reference counting with
// listener events, the ownership tree, and every integrity abort with its exact text.
#include <cerrno>
#include <cstring>

#include "support.h"

namespace vorda::test {
namespace {

// Where a block comes from. make() passes the shared-memory context only for shm and the heap
// allocator only for heap, so calloc_ passes neither and the header has both back-end flags clear.
enum class Backend { calloc_, heap, shm };

// Text for SCOPED_TRACE messages. The "?" after the switch is returned only for a value outside
// the three enumerators.
const char *backend_name(Backend b) {
    switch (b) {
        case Backend::calloc_:
            return "calloc";
        case Backend::heap:
            return "heap";
        case Backend::shm:
            return "shm";
    }
    return "?";
}

// One heap allocator and one shared-memory context, and blocks made on either or with calloc.
class Protocol : public ::testing::Test {
  protected:
    HeapPtr heap{c_heap_allocator_new()};
    // The prefix comes from unique_prefix() because a second context on a prefix already in use is
    // refused with EEXIST.
    CtxPtr shm{pagewarden_new(nullptr, unique_prefix().c_str())};

    // Checked before any test body runs, because make() and many checks dereference shm and its
    // root.
    void SetUp() override { ASSERT_NE(shm, nullptr); }

    // Each call makes a new block. size is the payload size the header records, and with_lock is
    // stored as given, 1 by default.
    allocator_protocol *make(Backend b, uint64_t size = 64, uint8_t with_lock = 1) {
        return c_ap_allocator_protocol_new(size, b == Backend::shm ? shm.get() : nullptr,
                                           b == Backend::heap ? heap.get() : nullptr, with_lock);
    }

    // Returns the pointer a caller of the protocol sees. c_ap_protocol_from_ptr maps it back to
    // the header, as NewOnEachBackend checks.
    void *payload(Backend b = Backend::heap, uint64_t size = 64) { return c_ap_payload(make(b, size)); }

    // On the heap and shm back ends the block_header lies directly before the protocol header.
    // Tests read it only for those two, never for calloc_.
    static block_header *block_of(allocator_protocol *h) { return reinterpret_cast<block_header *>(h) - 1; }
};

constexpr Backend all_backends[] = {Backend::calloc_, Backend::heap, Backend::shm};

TEST_F(Protocol, NewOnEachBackend) {
    for (Backend b : all_backends) {
        for (uint8_t with_lock : {0, 1}) {
            SCOPED_TRACE(testing::Message() << backend_name(b) << " with_lock " << int(with_lock));
            allocator_protocol *h = make(b, 100, with_lock);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->magic, AP_ALLOC_MAGIC);
            EXPECT_EQ(h->size, 100u);
            EXPECT_EQ(h->ref_count, 0);
            EXPECT_EQ(h->with_lock, with_lock);
            EXPECT_EQ(h->callbacks, nullptr);
            EXPECT_EQ(h->with_shm, b == Backend::shm);
            EXPECT_EQ(h->with_freelist, b == Backend::heap);
            EXPECT_EQ(h->shm_ctx, b == Backend::shm ? shm.get() : nullptr);
            EXPECT_EQ(h->shm_root, b == Backend::shm ? shm->root : nullptr);
            EXPECT_EQ(h->heap, b == Backend::heap ? heap.get() : nullptr);
            EXPECT_EQ(c_ap_protocol_from_ptr(c_ap_payload(h)), h);
            if (b != Backend::calloc_) {
                // For size 100, requested is 100 + 96 = 196, the header's share included. The
                // capacity is that rounded up to the next multiple of 8, which is 200.
                EXPECT_EQ(block_of(h)->requested, 196u);
                EXPECT_EQ(block_of(h)->capacity, 200u);
            }
            c_ap_free(c_ap_payload(h));
        }
    }
    // Neither lock may be left held once every block above has been freed.
    EXPECT_TRUE(lock_is_free(&heap->lock));
    EXPECT_TRUE(lock_is_free(&shm->root->lock));
}

// Given both a context and a heap, the block comes from shared memory. The heap is not touched at
// all: it still has no page.
TEST_F(Protocol, SharedMemoryWinsOverHeap) {
    allocator_protocol *h = c_ap_allocator_protocol_new(8, shm.get(), heap.get(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->with_shm, 1);
    EXPECT_EQ(h->with_freelist, 0);
    EXPECT_EQ(h->heap, nullptr);
    EXPECT_EQ(heap->pages, nullptr);
    c_ap_free(c_ap_payload(h));
}

TEST_F(Protocol, NewRefusesUnservableSizes) {
    struct Case {
        uint64_t size;
        int err;
    };
    // UINT64_MAX - 95 is 2^64 - 96, and adding 96 gives 2^64, which wraps. UINT64_MAX - 96 plus 96
    // is exactly UINT64_MAX, so only the size check of the back end refuses it.
    const Case cases[] = {
        {0, EINVAL},
        {UINT64_MAX, ENOMEM},  // size + 96 does not fit in 64 bits
        {UINT64_MAX - 95, ENOMEM},
        {UINT64_MAX - 96, ENOMEM},  // fits, but no back end can serve it
    };
    for (Backend b : all_backends) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << backend_name(b) << " size " << c.size);
            errno = 0;
            EXPECT_EQ(make(b, c.size), nullptr);
            EXPECT_EQ(errno, c.err);
        }
    }
    // No refused request may leave a page behind on either back end.
    EXPECT_EQ(heap->pages, nullptr);
    EXPECT_EQ(shm->pages, nullptr);
    // A context whose root is null is refused with EINVAL even for a valid size.
    shm_allocator_ctx rootless{};
    errno = 0;
    EXPECT_EQ(c_ap_allocator_protocol_new(8, &rootless, nullptr, 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// A 64-byte payload needs 64 + 96 = 160 bytes. The freed block therefore goes to the bin of 160,
// with requested cleared to mark it free.
TEST_F(Protocol, FreeReturnsPageBlocksToTheirBins) {
    for (Backend b : {Backend::heap, Backend::shm}) {
        SCOPED_TRACE(backend_name(b));
        allocator_protocol *h = make(b, 64);
        block_header **bins = b == Backend::heap ? heap->bins : shm->root->bins;
        c_ap_free(c_ap_payload(h));
        EXPECT_EQ(h->magic, AP_DEALLOC_MAGIC);
        EXPECT_EQ(bins[c_ap_bin_index(160)], block_of(h));
        EXPECT_EQ(block_of(h)->requested, 0u);
        // A 60-byte request needs 156 bytes, and the freed 160-byte block serves it from the bin.
        allocator_protocol *again = make(b, 60);
        EXPECT_EQ(again, h);  // the same block, cleared again
        EXPECT_EQ(again->magic, AP_ALLOC_MAGIC);
        EXPECT_EQ(again->size, 60u);
        c_ap_free(c_ap_payload(again));
    }
}

// With the block's page pointer cleared, the release sets errno to EINVAL. It still marks the
// header freed, and it leaves the bin of 160 empty.
TEST_F(Protocol, ReleaseWithoutPageOrOwnerKeepsTheBlockOutOfTheBins) {
    for (Backend b : {Backend::heap, Backend::shm}) {
        SCOPED_TRACE(backend_name(b));
        allocator_protocol *h = make(b, 64);
        block_header **bins = b == Backend::heap ? heap->bins : shm->root->bins;
        void *page = block_of(h)->page;
        block_of(h)->page = nullptr;
        errno = 0;
        c_ap_allocator_protocol_free(h);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(h->magic, AP_DEALLOC_MAGIC);
        EXPECT_EQ(bins[c_ap_bin_index(160)], nullptr);
        block_of(h)->page = page;
    }
    // A null header must be accepted without crashing.
    c_ap_allocator_protocol_free(nullptr);
}

// Every entry point must return on a null payload; the test passes if none of them crashes.
TEST_F(Protocol, NullPayloadsAreIgnored) {
    EXPECT_EQ(c_ap_protocol_from_ptr(nullptr), nullptr);
    c_ap_free(nullptr);
    c_ap_free_owned(nullptr);
    c_ap_incref(nullptr);
    c_ap_decref(nullptr);
}

// Two recording listeners and one empty node on one block.
class Listeners : public Protocol {
  protected:
    // Both listeners record into one Recorder, each event tagged with its ListenerTag id, so the
    // order of calls can be compared.
    Recorder recorder;
    ListenerTag first{&recorder, 1};
    ListenerTag second{&recorder, 2};
    void *p = nullptr;
    allocator_protocol *h = nullptr;

    void SetUp() override {
        Protocol::SetUp();
        p = payload();
        h = c_ap_protocol_from_ptr(p);
        add_listener(h, record_event, &first);
        // This node has a null callback. both() expects no event from it.
        add_listener(h, nullptr, nullptr);  // skipped
        add_listener(h, record_event, &second);
    }

    // Listener 1's event comes before listener 2's, the order they were added, and both carry the
    // same payload.
    std::vector<Event> both(int code) const { return {{1, code, p}, {2, code, p}}; }
};

// The count goes from 0 to 1 with INCREF, then a decref that is not the last gives DECREF. The
// decref from 1 to 0 sends LAST_DECREF to every listener, then FREE to every listener, and only
// then is the header marked freed.
TEST_F(Listeners, ReferenceCountingEvents) {
    c_ap_incref(p);
    EXPECT_EQ(h->ref_count, 1);
    EXPECT_EQ(recorder.events, both(AP_EVENT_INCREF));
    recorder.events.clear();

    c_ap_incref(p);
    c_ap_decref(p);
    EXPECT_EQ(h->ref_count, 1);
    std::vector<Event> expected = both(AP_EVENT_INCREF);
    for (const Event &e : both(AP_EVENT_DECREF)) expected.push_back(e);
    EXPECT_EQ(recorder.events, expected);
    recorder.events.clear();

    c_ap_decref(p);  // the last reference frees the block, telling the listeners first
    expected = both(AP_EVENT_LAST_DECREF);
    for (const Event &e : both(AP_EVENT_FREE)) expected.push_back(e);
    EXPECT_EQ(recorder.events, expected);
    EXPECT_EQ(h->magic, AP_DEALLOC_MAGIC);
}

// c_ap_free frees a block whose count is 1, 0 or negative, and leaves the count at 0.
TEST_F(Listeners, FreeAtCountOneZeroOrBelow) {
    for (int64_t count : {1, 0, -5}) {
        SCOPED_TRACE(count);
        void *q = payload();
        allocator_protocol *hq = c_ap_protocol_from_ptr(q);
        hq->ref_count = count;
        c_ap_free(q);
        EXPECT_EQ(hq->magic, AP_DEALLOC_MAGIC);
        EXPECT_EQ(hq->ref_count, 0);
    }
    // A direct free sends only FREE events, with no DECREF or LAST_DECREF.
    c_ap_free(p);
    EXPECT_EQ(recorder.events, both(AP_EVENT_FREE));
}

// The walk reads `next` before each call, so a listener that unlinks the rest of the list still
// sees the next node called.
void unlink_rest(int, void *payload, void *user_data) {
    // user_data is pointed at the node itself once it is added, so the callback cuts its own link.
    auto *node = static_cast<callback_node *>(user_data);
    static_cast<void>(payload);
    node->next = nullptr;
}

TEST_F(Protocol, NextIsReadBeforeTheCall) {
    Recorder recorder;
    ListenerTag tag{&recorder, 7};
    void *p = payload();
    allocator_protocol *h = c_ap_protocol_from_ptr(p);
    // head is added first, so it is called before tail.
    callback_node *head = add_listener(h, unlink_rest, nullptr);
    head->user_data = head;
    callback_node *tail = add_listener(h, record_event, &tag);
    c_ap_incref(p);
    EXPECT_EQ(recorder.events, (std::vector<Event>{{7, AP_EVENT_INCREF, p}}));
    EXPECT_EQ(head->next, nullptr);
    std::free(tail);  // no longer in the list, so the release below does not free it
    // The decref from 1 to 0 frees the block while only head is left in its list.
    c_ap_decref(p);
}

// A listener that releases its page-backed block also frees the listener list; the rest of the
// list is not called.
void release_block(int event, void *payload, void *) {
    // Releases only on INCREF, so the block is gone before the walk would reach the next node.
    if (event == AP_EVENT_INCREF) c_ap_allocator_protocol_free(c_ap_protocol_from_ptr(payload));
}

// The recording listener added after release_block is never called, and the block ends freed.
TEST_F(Protocol, ListenerReleasingTheBlockEndsTheWalk) {
    Recorder recorder;
    ListenerTag tag{&recorder, 3};
    void *p = payload();
    allocator_protocol *h = c_ap_protocol_from_ptr(p);
    add_listener(h, release_block, nullptr);
    add_listener(h, record_event, &tag);
    c_ap_incref(p);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(h->magic, AP_DEALLOC_MAGIC);
}

// owner with children c[0], c[1], c[2], each with a listener that records its free.
class Tree : public Protocol {
  protected:
    Recorder recorder;
    // Kept in the fixture so the user_data pointers handed to listeners stay valid. Ids 0 to 5 are
    // used, so each id must stay below 8.
    ListenerTag tags[8];
    allocator_protocol *owner = nullptr;
    allocator_protocol *c[3] = {};

    // Makes a heap block whose only listener records under id.
    allocator_protocol *node(int id) {
        allocator_protocol *h = make(Backend::heap);
        tags[id] = {&recorder, id};
        add_listener(h, record_event, &tags[id]);
        return h;
    }

    // adopt appends, so the owner's sibling list reads c[0], c[1], c[2]. The expected lists in
    // UnlinkOfOneChild rely on that order.
    void build() {
        owner = node(0);
        for (int i = 0; i < 3; ++i) {
            c[i] = node(i + 1);
            adopt(owner, c[i]);
        }
    }

    void SetUp() override {
        Protocol::SetUp();
        build();
    }

    // Walks from first_child and checks each node's prev_sibling and owner on the way. A broken
    // link fails the test, but the walk goes on.
    std::vector<allocator_protocol *> children() const {
        std::vector<allocator_protocol *> out;
        allocator_protocol *prev = nullptr;
        for (allocator_protocol *k = owner->first_child; k != nullptr; k = k->next_sibling) {
            EXPECT_EQ(k->prev_sibling, prev);
            EXPECT_EQ(k->owner, owner);
            out.push_back(k);
            prev = k;
        }
        return out;
    }
};

// c_ap_free on one child unlinks it from its owner's list whether it is first, middle or last, and
// clears its owner.
TEST_F(Tree, UnlinkOfOneChild) {
    struct Case {
        int freed;
        std::vector<int> left;
    };
    const Case cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
    // The tree from SetUp is freed first, so each case builds its own.
    c_ap_free_owned(c_ap_payload(owner));
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "free child " << k.freed);
        build();
        allocator_protocol *freed = c[k.freed];
        allocator_protocol *next = freed->next_sibling;
        allocator_protocol *prev = freed->prev_sibling;
        c_ap_free(c_ap_payload(freed));
        std::vector<allocator_protocol *> expected;
        for (int i : k.left) expected.push_back(c[i]);
        EXPECT_EQ(children(), expected);
        EXPECT_EQ(freed->owner, nullptr);
        EXPECT_EQ(freed->next_sibling, next);  // its own links keep their values
        EXPECT_EQ(freed->prev_sibling, prev);
        // Frees the owner and its remaining children, leaving nothing for the next case.
        c_ap_free_owned(c_ap_payload(owner));
    }
}

// A chain of owners, each owning the next, deeper than a stack of calls per level could go: every
// node is freed, the deepest first.
TEST_F(Protocol, FreeOwnedOfADeepChain) {
    constexpr int depth = 200000;
    std::vector<allocator_protocol *> chain;
    for (int i = 0; i < depth; ++i) {
        chain.push_back(make(Backend::heap));
        // Each adopt makes chain[i] the only child of chain[i - 1].
        if (i > 0) adopt(chain[i - 1], chain[i]);
    }
    Recorder recorder;
    ListenerTag first{&recorder, 1}, last{&recorder, 2};
    add_listener(chain.front(), record_event, &first);
    add_listener(chain.back(), record_event, &last);
    c_ap_free_owned(c_ap_payload(chain.front()));
    // Exactly two events arrive, listener 2's before listener 1's. The loop after them checks that
    // every one of the 200000 headers carries the freed magic.
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[0].listener, 2);
    EXPECT_EQ(recorder.events[1].listener, 1);
    for (const allocator_protocol *h : chain) ASSERT_EQ(h->magic, AP_DEALLOC_MAGIC);
}

// With grandchildren 4 and 5 under c[0], the order 4, 5, 1, 2, 3, 0 shows the pattern. Each node's
// children are freed, in sibling order, before the node itself, and the owner goes last.
TEST_F(Tree, FreeOwnedIsDepthFirst) {
    allocator_protocol *grandchild[2] = {node(4), node(5)};
    adopt(c[0], grandchild[0]);
    adopt(c[0], grandchild[1]);
    c_ap_free_owned(c_ap_payload(owner));
    std::vector<int> order;
    for (const Event &e : recorder.events) {
        EXPECT_EQ(e.code, AP_EVENT_FREE);
        order.push_back(e.listener);
    }
    EXPECT_EQ(order, (std::vector<int>{4, 5, 1, 2, 3, 0}));
    EXPECT_EQ(owner->magic, AP_DEALLOC_MAGIC);
}

// A last decref on the owner frees the whole tree. The events are LAST_DECREF on the owner, FREE
// for each child in sibling order, then the owner's FREE. The children never held a reference of
// their own.
TEST_F(Tree, LastDecrefFreesTheTree) {
    // The incref gives the owner its one reference. Its INCREF event is cleared so only the
    // release is compared.
    c_ap_incref(c_ap_payload(owner));
    recorder.events.clear();
    c_ap_decref(c_ap_payload(owner));
    std::vector<Event> expected = {{0, AP_EVENT_LAST_DECREF, c_ap_payload(owner)}};
    for (int i = 0; i < 3; ++i) expected.push_back({i + 1, AP_EVENT_FREE, c_ap_payload(c[i])});
    expected.push_back({0, AP_EVENT_FREE, c_ap_payload(owner)});
    EXPECT_EQ(recorder.events, expected);
}

// Integrity aborts. Each message is matched whole; the payload address is the same in the
// forked child that dies.
using ProtocolDeath = Protocol;

// Formats p with %p into the line expected for a header that carries the freed magic. The 160
// bytes hold the fixed text plus any pointer.
std::string freed_line(void *p) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "[AP_ALLOC_VIGILANT] Pointer %p was already freed (dealloc magic: 0xdeaddead).\n", p);
    return buf;
}

// The three-line report of a wrong magic. It has the function-specific first line, then the
// expected and the found value as the allocator writes them (0x0, 0x1234, 0xbad below), then a
// hint.
std::string mismatch_lines(const char *first, const char *got) {
    return std::string(first) + "[AP_ALLOC_VIGILANT] Expected: 0xcfbbbbfc, Got: " + got + "\n" +
           "[AP_ALLOC_VIGILANT] This is likely a raw malloc / calloc'd pointer.\n";
}

// First line of that report when the check fails inside c_ap_protocol_from_ptr.
const char from_ptr_mismatch[] =
    "[AP_ALLOC_VIGILANT] ERROR: Magic mismatch in c_ap_protocol_from_ptr! Not an ap-allocated "
    "pointer!\n";

// Once c_ap_free has run, mapping the payload back to its header aborts with the use-after-free
// report.
TEST_F(ProtocolDeath, UseAfterFree) {
    void *p = payload();
    c_ap_free(p);
    EXPECT_DEATH(c_ap_protocol_from_ptr(p),
                 "^" +
                     literally("[AP_ALLOC_VIGILANT] ERROR: Use-after-free detected in "
                               "c_ap_protocol_from_ptr!\n" +
                               freed_line(p)) +
                     "$");
}

// A zeroed header has magic 0, reported as 0x0. c_ap_incref aborts with the c_ap_protocol_from_ptr
// report, so it finds its header through that function.
TEST_F(ProtocolDeath, ForeignPointers) {
    allocator_protocol schematic{};
    EXPECT_DEATH(c_ap_protocol_from_ptr(c_ap_payload(&schematic)),
                 "^" + literally(mismatch_lines(from_ptr_mismatch, "0x0")) + "$");
    allocator_protocol raw{};
    raw.magic = 0x1234;
    EXPECT_DEATH(c_ap_incref(c_ap_payload(&raw)),
                 "^" + literally(mismatch_lines(from_ptr_mismatch, "0x1234")) + "$");
}

// Releases the block from inside its own FREE event.
void release_on_free(int event, void *payload, void *) {
    if (event == AP_EVENT_FREE) c_ap_allocator_protocol_free(c_ap_protocol_from_ptr(payload));
}

// Overwrites the magic from inside the FREE event.
void scribble_on_free(int event, void *payload, void *) {
    if (event == AP_EVENT_FREE) c_ap_protocol_from_ptr(payload)->magic = 0xBAD;
}

// After the listeners run, c_ap_free finds the freed magic that the listener left and aborts as a
// double free.
TEST_F(ProtocolDeath, DoubleFreeThroughAListener) {
    void *p = payload();
    add_listener(c_ap_protocol_from_ptr(p), release_on_free, nullptr);
    EXPECT_DEATH(c_ap_free(p), "^" +
                                   literally("[AP_ALLOC_VIGILANT] ERROR: Double free detected in "
                                             "c_ap_free!\n" +
                                             freed_line(p)) +
                                   "$");
    // The abort happened in the death test's child process. In this process the block is still
    // allocated, so it is released here.
    c_ap_allocator_protocol_free(c_ap_protocol_from_ptr(p));
}

// c_ap_free checks the magic again after its listeners have run. The 0xBAD written here is
// reported in lowercase as 0xbad.
TEST_F(ProtocolDeath, MagicChangedByAListener) {
    void *p = payload();
    add_listener(c_ap_protocol_from_ptr(p), scribble_on_free, nullptr);
    EXPECT_DEATH(c_ap_free(p), "^" +
                                   literally(mismatch_lines("[AP_ALLOC_VIGILANT] ERROR: Magic mismatch in "
                                                            "c_ap_free! Not an ap-allocated pointer!\n",
                                                            "0xbad")) +
                                   "$");
    c_ap_allocator_protocol_free(c_ap_protocol_from_ptr(p));
}

// A count of 2 marks the block as shared, and c_ap_free aborts instead of freeing it. Counts of 1
// or less are freed, as FreeAtCountOneZeroOrBelow shows.
TEST_F(ProtocolDeath, FreeOfASharedBlock) {
    void *p = payload();
    c_ap_protocol_from_ptr(p)->ref_count = 2;
    EXPECT_DEATH(c_ap_free(p), "^" +
                                   literally("[AP_ALLOC_VIGILANT] ERROR: c_ap_free is not allowed "
                                             "while buffer is shared (ref_count>1)!\n") +
                                   "$");
}

// A block that still owns a child must not go through c_ap_free. In this process the tree is then
// freed with c_ap_free_owned.
TEST_F(ProtocolDeath, FreeOfABlockWithChildren) {
    void *p = payload();
    void *child = payload();
    adopt(c_ap_protocol_from_ptr(p), c_ap_protocol_from_ptr(child));
    EXPECT_DEATH(c_ap_free(p), "^" +
                                   literally("[AP_ALLOC_VIGILANT] ERROR: c_ap_free on a buffer "
                                             "that still owns children! Use c_ap_free_owned to "
                                             "free the ownership tree!\n") +
                                   "$");
    c_ap_free_owned(p);
}

// An incref from -1 (new count 0) and a decref from 0 (new count -1) both abort. Each report names
// the new count.
TEST_F(ProtocolDeath, Counts) {
    void *p = payload();
    c_ap_protocol_from_ptr(p)->ref_count = -1;
    EXPECT_DEATH(c_ap_incref(p), "^" +
                                     literally("[AP_ALLOC_VIGILANT] ERROR: incref on "
                                               "over-decref'd allocator protocol "
                                               "(new_ref_count=0)!\n") +
                                     "$");
    c_ap_protocol_from_ptr(p)->ref_count = 0;
    EXPECT_DEATH(c_ap_decref(p), "^" +
                                     literally("[AP_ALLOC_VIGILANT] ERROR: decref on unowned "
                                               "allocator protocol (new_ref_count=-1)!\n") +
                                     "$");
}

// A heap block with with_shm forced to 1 has both back-end flags set, and releasing it aborts
// instead of choosing one.
TEST_F(ProtocolDeath, BothBackendFlags) {
    allocator_protocol *h = make(Backend::heap);
    h->with_shm = 1;
    EXPECT_DEATH(c_ap_allocator_protocol_free(h),
                 "^" +
                     literally("[c_ap_allocator_protocol_free] ERROR: Protocol cannot have both "
                               "with_shm and with_freelist set to true!\n") +
                     "$");
}

}  // namespace
}  // namespace vorda::test
