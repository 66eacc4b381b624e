// The journaled changes of the graph run out of memory at each of their allocations in turn: every failure
// leaves the graph as it was (its whole dump, the routed flags, mailbox counters and queues included) with its
// change mark clear, and the same call made again then does what it does on a twin that never failed. Each
// step of a journaled change makes room for its records before it changes anything, so an allocation that
// fails part way through a step shows here as a graph that is not the one before the call, and a record that
// moved under a step's feet as a wrong undo later in the same sweep (or a use after free under ASan).
//
// This program's operator new is the test's: armed on this thread, it lets n calls through and fails the next.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "test_graph_access.hpp"
#include "test_graph_support.hpp"

namespace {

thread_local bool armed = false;
thread_local long remaining = 0;
thread_local bool failed = false;

void arm(long n) {
    remaining = n;
    failed = false;
    armed = true;
}

// Stops counting; whether the chosen allocation failed.
bool disarm() {
    armed = false;
    return failed;
}

void* allocate(std::size_t size) {
    if (armed) {
        if (remaining == 0) {
            armed = false;
            failed = true;
            throw std::bad_alloc();
        }
        --remaining;
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Every form is replaced, so that whatever allocates through one of them frees through ours (a sanitizer's own
// forms would otherwise see its blocks freed by another allocator).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new(std::size_t size, std::align_val_t al) {
    const std::size_t a = static_cast<std::size_t>(al);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a + (size ? 0 : a))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t al) { return operator new(size, al); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace velmora::core;
using namespace velmora::core::test;

namespace {

// Fails each allocation of `call` in turn on a graph made by `make`, until a run makes no more.
void sweep(const std::function<void(GraphCore&)>& make, const std::function<void(GraphCore&)>& call) {
    GraphCore twin;
    make(twin);
    twin.clear_change_mark();
    call(twin);
    const std::string done = twin.dump_state();
    // A call that succeeded leaves its journal empty, side list included: the next call starts from nothing.
    EXPECT_NE(done.find("\ndeliveries 0 journal 0 side 0 held 0\n"), std::string::npos) << done;
    for (long n = 0;; ++n) {
        SCOPED_TRACE(n);
        GraphCore g;
        make(g);
        const std::string before = g.dump_state();
        g.clear_change_mark();
        bool threw = false;
        arm(n);
        try {
            call(g);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool failed_here = disarm();
        ASSERT_EQ(threw, failed_here);
        if (!failed_here) {
            EXPECT_EQ(g.dump_state(), done);
            EXPECT_GT(n, 0);
            return;
        }
        // Memory running out inside a journaled change is undone there: nothing changed, nothing poisoned.
        ASSERT_FALSE(g.change_begun());
        ASSERT_EQ(g.dump_state(), before);
        g.clear_change_mark();
        call(g);
        ASSERT_EQ(g.dump_state(), done);
    }
}

const Route in = mailbox_ingress_route("m"), out = mailbox_egress_route("m");

// A mailbox whose egress keeps no history (so each delivery's write replaces a latest envelope the history no
// longer holds) and an audit entry per writer: every write prunes the other writer's entry. `waiting`
// envelopes wait in its queue, the first `lead` of them from one writer, then from two writers in turn; the
// egress has no sink yet.
void waiting_box(GraphCore& g, int waiting, int lead = 0) {
    MailboxSettings settings;
    settings.capacity = 64;
    g.register_mailbox(MailboxState::make("m", settings));
    g.configure_retention(out, {0, "bounded_history", "memory", "none", "separate_store"});
    g.configure_retention(in, {1, "bounded_history", "memory", "latest", "separate_store"});
    for (int i = 0; i < waiting; ++i)
        emit(g, in, bytes(numbered("m", i)), producer(i >= lead && (i - lead) % 2 ? "odd" : "even"), std::nullopt);
}

// A connection to a mailbox's egress delivers what waits, as a step of the connect: enough deliveries that
// the journal grows part way, each write with a trim, a released payload and an audit prune of its own.
TEST(GraphUndoFaults, ConnectingDeliversTheWaitingQueueWholeOrNotAtAll) {
    // The sink keeping no history prunes too, so that the journal's growth falls on each kind of record.
    // The deliveries of one writer first shift which record the growth falls on.
    for (bool sink_keeps_none : {false, true}) {
        for (int lead = 0; lead < 4; ++lead) {
        for (int waiting = lead + 1; waiting <= lead + 9; ++waiting) {
            SCOPED_TRACE(testing::Message() << waiting << " waiting, " << lead << " of one writer first, sink keeps none "
                                            << sink_keeps_none);
            sweep(
                [&](GraphCore& g) {
                    waiting_box(g, waiting, lead);
                    if (sink_keeps_none) g.configure_retention(raw("end"), {0, "bounded_history", "memory", "none", "separate_store"});
                },
                [](GraphCore& g) { ASSERT_TRUE(g.connect(out, raw("end"))); });
        }
        }
    }
}

// An emit into a mailbox's ingress connected, as its egress, to one route: that route is written twice, so the
// emit cannot be planned and runs journaled: the writes, the offer, the drain and the delivery's fan-out.
TEST(GraphUndoFaults, AnEmitThatDrainsAQueueIsWholeOrNotAtAll) {
    for (int waiting : {0, 5}) {
        SCOPED_TRACE(waiting);
        sweep(
            [&](GraphCore& g) {
                waiting_box(g, waiting);
                g.connect(in, raw("end"));
                for (const char* sink : {"end", "b", "c"}) g.connect(out, raw(sink));
            },
            [](GraphCore& g) {
                ASSERT_FALSE(GraphTestAccess::plans(g, in));
                emit(g, in, bytes("new"), producer("odd"), std::nullopt);
            });
    }
}

// A prune that erases two entries with a kept one between them: the kept one moves before the second is erased,
// so the room for every entry it may erase is made before the first moves, or running out of memory at the
// second would leave the list half compacted.
TEST(GraphUndoFaults, APruneThatErasesTwoEntriesIsWholeOrNotAtAll) {
    const Route r = raw("aged");
    sweep(
        [&](GraphCore& g) {
            g.configure_retention(r, {8, "bounded_history", "memory", "last_8", "separate_store"});
            for (const char* who : {"a", "b", "c"}) emit(g, r, bytes(who), producer(who), std::nullopt);
            auto& audit = GraphTestAccess::audit(g, r);
            ASSERT_EQ(audit.size(), 3u);
            audit[0].seq_source = 0;  // older than the history's oldest envelope, and not the latest: expired
            audit[2].seq_source = 0;
        },
        [&](GraphCore& g) {
            GraphTestAccess::prune_journaled(g, r);
            ASSERT_EQ(GraphTestAccess::audit(g, r).size(), 1u);
        });
}

// An emit with materializers on a route not yet registered registers it as the first step of its journaled
// change.
TEST(GraphUndoFaults, AMaterializingEmitRegistersItsNewRouteWholeOrNotAtAll) {
    sweep([](GraphCore&) {},
          [](GraphCore& g) {
              ASSERT_TRUE(g.emit_single_if_unrouted_with_materializers(raw("new"), bytes("x"), producer("p"), std::nullopt));
          });
}

}  // namespace
