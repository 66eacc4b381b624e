// The state of one graph and the operations on it. This header declares `GraphCore`; its definitions are
// split by concern, one file each (the file map is this folder's README.md), and every new concern gets a file
// of its own beside them and its own section in the class below, so additions land in their own place.
//
// Everything the graph knows about one route lives in one `RouteState`, found with one hash lookup; the
// states are heap records that never move and are never removed, so connections and materializer pairs
// refer to them directly. The core has no locking of its own: its owner serialises every call.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/change_mark.hpp"
#include "core/control_loop.hpp"
#include "core/envelope.hpp"
#include "core/graph_read.hpp"
#include "core/mailbox.hpp"
#include "core/model.hpp"
#include "core/payload.hpp"
#include "core/port_descriptor.hpp"
#include "base/ring.hpp"
#include "core/route.hpp"
#include "core/route_state.hpp"
#include "core/undo_journal.hpp"

namespace velmora::core {

// ---------------------------------------------------------------------------------------------------------
// The graph

class GraphCore {
public:
    GraphCore();
    GraphCore(const GraphCore&) = delete;
    GraphCore& operator=(const GraphCore&) = delete;

    // --- The change mark ---
    // Set by an operation just before its first change, once what the change allocates is ready (or when it
    // opens a journal, which clears it again after undoing its steps); cleared by the graph's cell before each
    // call. An allocation failure while it is clear has changed nothing, so it leaves the graph usable. The
    // private functions that change the state take the call's `Changing`, which only `begin_change()` and
    // `journaled` make. Clearing the mark also forgets a journal still held from the call before (see below).
    void clear_change_mark() noexcept {
        change_begun_ = false;
        hold_next_ = false;
        if (held_) forget_held();
    }
    bool change_begun() const noexcept { return change_begun_; }

    // --- A journaled change kept for a moment (graph_undo.cpp) ---
    // With `hold_next_` set, the next journaled change keeps its journal when it succeeds, so that the call can
    // still undo the whole change with `undo_held` (`emit_one` does, when a propagation's count differs from
    // the answers its caller made ready). The held journal is forgotten by the next change of the graph.
    // Undoes the change of the held journal of that number, if it is still held.
    void undo_held(std::uint64_t number) noexcept;

    // --- Route states and registration (graph_routes.cpp) ---
    // Registers the route when it is new (default descriptor, policy and cap) and returns its state. Sets the
    // change mark when it registers; allocates nothing after that.
    RouteState& register_route(const Route& route);
    // Replaces the route's retention policy, rewrites the descriptor's retention texts and trims at once. Sets
    // the change mark before its first change.
    RetentionPolicy configure_retention(const Route& route, RetentionPolicy policy);
    // The route's stored cap, or the cap of its layer's default policy when it has none.
    std::optional<std::uint64_t> history_cap(const Route& route) const;
    // The route's state, or null. Everything reached through it is const: its links, mailboxes and descriptor too.
    const RouteState* find(const Route& route) const;

    // --- The payload store (graph_payloads.cpp) ---
    // The route's latest envelope with its payload, recording a "payload_open" audit entry; nothing when the
    // route has no latest envelope or its payload is no longer stored. Sets the change mark before it records.
    std::optional<OpenedEnvelope> open_latest(const Route& route);
    // The bytes stored under the id (the newest block when several routes form the same id), or nothing.
    std::optional<SharedPayload> payload_by_id(std::string_view payload_id) const;
    // The envelope's payload while the store holds its id (the envelope's own block), else its inline bytes.
    SharedPayload payload_bytes_of(const ClosedEnvelope& envelope) const;

    // --- Emitting into one route (graph_emit.cpp) ---
    // The payload block is taken over; every envelope built from it keeps a reference to it. Nothing (and
    // nothing changed) when the route is routed. Every emit, here and below, makes ready all its writes
    // allocate (its envelopes, room in the routes' containers, a new route's registration, the targets of its
    // materializers) before it sets the change mark, or runs journaled (a propagation that cannot be planned ahead).
    Envelope emit_single_if_unrouted(const Route& route, SharedPayload payload, ProducerRef producer,
                                     std::optional<std::uint64_t> control_epoch);
    bool emit_single_if_unrouted_drop(const Route& route, SharedPayload payload, ProducerRef producer,
                                      std::optional<std::uint64_t> control_epoch);

    // --- Propagation and connections (graph_propagation.cpp; `emit_one` itself in graph_emit.cpp) ---
    // Writes into the route; a routed route's envelope then propagates. The envelope of an unrouted route is
    // returned alone; a routed route's envelopes, its own first, are appended to `routed` and null is returned.
    // `answers` is how many answer objects the caller has made ready for the envelopes (kAnyAnswers: it needs
    // none, or builds them after a held journal). An emit whose count is known ahead (an unrouted one, one
    // planned ahead) and differs changes nothing, leaves the payload and producer to the caller, sets
    // `*needed` to the count and returns null; one whose count is known once its propagation has run is undone
    // when it differs, sets `*needed` the same way and returns null with `routed` empty (the payload and
    // producer left to the caller); otherwise the payload and producer are taken over.
    static constexpr std::size_t kAnyAnswers = static_cast<std::size_t>(-1);
    Envelope emit_one(const Route& route, SharedPayload& payload, ProducerRef& producer,
                      std::optional<std::uint64_t> control_epoch, EnvelopeList& routed,
                      std::size_t answers = kAnyAnswers, std::size_t* needed = nullptr);
    // Journaled: a new connection delivers a mailbox's waiting queue as a step of the same change.
    bool connect(const Route& source, const Route& sink);
    bool disconnect(const Route& source, const Route& sink);
    const std::vector<Edge>& edges() const noexcept { return edges_; }

    // --- Materializers (graph_materializers.cpp) ---
    bool register_materializer(const Route& source, const Route& target);  // sets the change mark
    bool unregister_materializer(const Route& source, const Route& target);
    bool has_materializer(const Route& source, const Route& target) const;
    std::uint64_t materializer_generation() const noexcept { return materializer_generation_; }
    // Emits on the route and its registered target; false (nothing emitted) when the route is routed or the
    // pair is not registered.
    bool emit_single_if_unrouted_and_materializer_drop(const Route& route, const Route& target, SharedPayload payload,
                                                       ProducerRef producer, std::optional<std::uint64_t> control_epoch);
    // The same without the pair test: the caller vouches for the pair. False only when the route is routed.
    bool emit_with_profile(const Route& route, const Route& target, SharedPayload payload, ProducerRef producer,
                           std::optional<std::uint64_t> control_epoch);
    // Emits on the route, then materializes the envelope onto every registered target in registration order.
    // Nothing when the route is routed; else the route's envelope followed by one envelope per target. With
    // `answers` (the answer objects the caller made ready) other than that count, it changes nothing, sets
    // `*needed` to the count and returns an empty list.
    std::optional<EnvelopeList> emit_single_if_unrouted_with_materializers(const Route& route, SharedPayload payload,
                                                                           ProducerRef producer,
                                                                           std::optional<std::uint64_t> control_epoch,
                                                                           std::size_t answers = kAnyAnswers,
                                                                           std::size_t* needed = nullptr);
    // Replays the source's retained envelope with that sequence number onto the target; nothing when the
    // source retains no such envelope.
    Envelope materialize_one_parent(const Route& source, std::uint64_t seq_source, const Route& target,
                                    ProducerRef producer);

    // --- Mailboxes (graph_mailboxes.cpp) ---
    // Registers both routes, marks the ingress route routed and stores the mailbox under its name. A mailbox
    // stored there before is replaced, its queue discarded (the Python layer refuses a second name first).
    // Sets the change mark; allocates nothing after that.
    void register_mailbox(MailboxState state);
    // The mailbox of that name, or null.
    const MailboxState* find_mailbox(std::string_view name) const;
    // Every mailbox, in bytewise order of the names.
    const std::map<std::string, MailboxState, std::less<>>& mailboxes() const noexcept { return mailboxes_; }

    // --- Write bindings (graph_bindings.cpp) ---
    // Registers the binding's routes, makes it the mirror of its request route (which becomes routed for good)
    // and stores it under the name. A binding replaced under the same name keeps mirroring its own request
    // route. A binding that breaks a rule is an internal fault. Sets the change mark; allocates nothing after.
    void register_binding(const std::string& name, WriteBinding binding);
    // Every binding by name, and the binding of each request route (`RouteState::binding`).
    const std::map<std::string, std::shared_ptr<const WriteBinding>, std::less<>>& bindings() const noexcept {
        return bindings_;
    }

    // --- Control loops (graph_control_loops.cpp) ---
    // Stores a copy of the loop under its name; false, with nothing changed, when that name is installed.
    // Sets the change mark; allocates nothing after that.
    bool install_control_loop(ControlLoop loop);
    // Ticks the installed loop and stores its envelope as the write_request route's latest envelope; the payload
    // of the envelope it replaces is released as an emit's would be. It registers nothing and adds no history,
    // audit or propagation. Null when no loop of that name is installed. Sets the change mark; allocates
    // nothing after that.
    Envelope tick_control_loop(std::string_view name);

    // --- The read side (graph_read.cpp): answers without changing anything, lists in a defined order ---
    // Every registered route, by display text.
    std::vector<Route> catalog() const;
    // A copy of the route's descriptor; the default descriptor of a route that is not registered.
    PortDescriptor describe_route(const Route& route) const;
    Envelope latest(const Route& route) const;      // null without one
    EnvelopeList replay(const Route& route) const;  // the history, oldest first
    std::vector<TopologyEdge> topology() const;     // by source display text, then sink
    // The schema mismatches of the connections, then the mailboxes without capacity.
    std::vector<std::string> validate_graph() const;
    std::vector<std::string> schema_mismatch_issues() const;
    std::vector<std::string> mailbox_capacity_issues() const;
    // How many distinct payloads of the route's latest envelope and history the store still holds.
    std::uint64_t retained_payload_count(const Route& route) const;
    RetentionSnapshot retention_snapshot_of(const Route& route) const;
    std::vector<RetentionSnapshot> retention_snapshots() const;  // every registered route, by display text
    std::vector<std::string> retention_violations() const;       // sorted bytewise
    CreditSnapshot credit_snapshot_of(const Route& route) const;
    std::vector<CreditSnapshot> credit_snapshots() const;        // every registered route, by display text

    // --- The whole state as text (graph_dump.cpp), for the tests that compare a graph with a clean twin ---
    std::string dump_state() const;

private:
    friend struct GraphTestAccess;
    struct SeededRouteHash {
        std::uint64_t seed;
        std::size_t operator()(const Route& r) const noexcept;
    };
    using StateMap = std::unordered_map<Route, std::unique_ptr<RouteState>, SeededRouteHash, RouteEq>;

    // Route states and registration (graph_routes.cpp)
    // The state last looked up, when `route` is the very key object it was looked up with (the usual emit
    // loop passes one route object again and again); null otherwise.
    RouteState* last_found(const Route& route) const noexcept {
        return route.get() == last_key_ ? last_state_ : nullptr;
    }
    RouteState* find_mut(const Route& route);
    // The lookup behind both: the index holds the states the graph owns, found alike from a read and a change.
    RouteState* locate(const Route& route) const;
    RouteState& state_of(const Route& route);  // found or made, unregistered
    // The state of the route through the lookup index, or null; `hash` is the seeded hash of the route.
    RouteState* lookup(const Route& route, std::uint64_t hash) const noexcept;
    void remember(const Route& route, RouteState* st) const;
    RouteState& registered(RouteState& st);
    // Registrations made ready before any of them changes the graph: each route's records built and room made
    // in the graph's lists for all of them, so that committing them allocates nothing. A call registers at
    // most five routes (a write binding's).
    struct PendingRegistration {
        RouteState* st = nullptr;
        std::vector<RouteState*>* same_display = nullptr;  // the route's list in `routes_by_display_`
        std::unique_ptr<PortDescriptor> descriptor;
        TaintList marks[2];
        RetentionPolicy policy;
    };
    struct PendingRegistrations {
        std::array<PendingRegistration, 5> routes;
        std::size_t count = 0;
    };
    // Makes ready the registration of the state when it is neither registered nor pending; changes nothing a
    // caller can see (an empty list of a display text answers as no list).
    void prepare_registration(RouteState& st, PendingRegistrations& pending);
    // Registers what is pending; allocates nothing.
    void commit_registration(const Changing&, PendingRegistrations& pending) noexcept;
    // Sets the change mark and hands out the token every change needs.
    Changing begin_change() noexcept {
        change_begun_ = true;
        return Changing(nullptr);
    }
    // A node of a map holding the key and value, made apart from the map: inserting it allocates nothing.
    template <class Map, class V>
    static typename Map::node_type detached_node(const std::string& key, V&& value) {
        Map one;
        one.try_emplace(key, std::forward<V>(value));
        return one.extract(one.begin());
    }
    // Room in the vector for n more elements, growing it by at least half.
    template <class V>
    static void make_room(V& v, std::size_t n) {
        if (v.capacity() - v.size() < n) v.reserve(std::max(v.size() + n, v.capacity() + v.capacity() / 2));
    }

    // The payload store (graph_payloads.cpp). Storing needs room for one entry (`make_room(1)`).
    void store_payload(const Changing&, RouteState& st, std::uint64_t seq, SharedPayload block, WriteUndo* undo) noexcept;
    const StoredPayload* stored(const RouteState& st, std::uint64_t seq) const;
    void drop_stored(const Changing& ch, RouteState& st, std::uint64_t seq);
    bool stores_payload_of(const ClosedEnvelope& envelope) const;

    // History, trimming and the audit log (graph_history.cpp). None of them allocates outside a journaled change
    // (where each writes its undo record first): appending needs room for one envelope in the history, and
    // recording a write a slot prepared with the emit (`EmitRoom`).
    void push_history(const Changing&, RouteState& st, Envelope envelope) noexcept;
    // `keep` is where a journaled change keeps the envelope once the caller is done with it (null otherwise).
    Envelope pop_history_front(const Changing& ch, RouteState& st, Envelope*& keep);
    void trim_history(const Changing& ch, RouteState& st, std::optional<std::uint64_t> cap);
    void release_payload(const Changing& ch, RouteState& st, const Envelope& envelope);
    // True when the envelope is the newest of the history (asked before the next envelope is appended).
    static bool was_newest(const RouteState& st, const Envelope& envelope) noexcept {
        return envelope && !st.history.empty() && st.history.back() == envelope;
    }
    // Releases the payload of the latest envelope an emit replaced, once the new one is appended and the
    // history trimmed; `newest` is what `was_newest` said of it before the append.
    void release_replaced(const Changing& ch, RouteState& st, const Envelope& replaced, bool newest) {
        // Appending made it the second newest, and a cap of 2 or more keeps the two newest: still in the history.
        if (replaced && !(newest && (!st.cap || *st.cap >= 2))) release_payload(ch, st, replaced);
    }
    bool retains_payload_id(const RouteState& st, const ClosedEnvelope& envelope) const noexcept;
    // Where a write of the producer will be recorded in the route's audit list: the writer's remembered slot, an
    // entry found by a search, or a new entry made here (with room for it in the list).
    struct AuditSlot {
        std::size_t slot = static_cast<std::size_t>(-1);  // past the end: `entry` is appended
        bool remembered = false;                          // the writer's remembered slot
        std::unique_ptr<AuditEntry> entry;                // a new writer's entry (rare: kept off the emit's stack)
    };
    AuditSlot find_write_entry(RouteState& st, const base::SharedText& producer_id);
    void record_write_audit(const Changing&, RouteState& st, AuditSlot& slot, const base::SharedText& producer_id,
                            std::uint64_t seq);
    void prune_audit(const Changing& ch, RouteState& st);

    // Emitting into one route (graph_emit.cpp, the two steps in graph_write.hpp). An emit is one prepared step,
    // which makes ready all it allocates (`EmitRoom`: the envelope's record, room in the route's history and
    // payload store, its audit slot), and one write step, which writes the prepared emit and hands back the
    // route's latest envelope, the one it made. The write allocates nothing except, in a journaled change, the
    // undo records it writes before each change. `marks`, when given, replaces the builder's taint marks; the
    // payload and producer are taken over (moved from).
    struct EmitRoom {
        NewEnvelope envelope;
        AuditSlot audit;
        std::uint64_t seq = 0;  // the envelope's sequence number
    };
    // Where the write is recorded in the audit: after the history takes the envelope, or first, while the
    // latest envelope and the history are still those from before the emit (the shared-block emits).
    enum class AuditOrder : std::uint8_t { AfterHistory, BeforeLatest };
    EmitRoom prepare_write(RouteState& st, SharedPayload& payload, const ProducerRef& producer);
    const Envelope& write(const Changing& ch, RouteState& st, EmitRoom& room, SharedPayload& payload,
                          ProducerRef& producer, std::optional<std::uint64_t> control_epoch,
                          const TaintList* marks = nullptr, AuditOrder order = AuditOrder::AfterHistory);
    void make_route_room(RouteState& st);
    WriteUndo& note_write(UndoJournal& journal, RouteState& st, const EmitRoom& room);
    // One emit as a call of its own: prepared (with the route's registration when it is new), marked, written.
    const Envelope& emit_alone(RouteState& st, SharedPayload& payload, ProducerRef& producer,
                               std::optional<std::uint64_t> control_epoch, AuditOrder order);
    // One emit inside a change under way (a journaled one: a propagation's steps, the materializers' emits
    // that follow one another); registers the route when it is new.
    const Envelope& emit_step(const Changing& ch, RouteState& st, SharedPayload payload, ProducerRef producer,
                              std::optional<std::uint64_t> control_epoch, const TaintList* marks = nullptr,
                              AuditOrder order = AuditOrder::AfterHistory);
    // The route's state (made when new) for the single-route emits, or null when the route is routed.
    RouteState* unrouted_state(const Route& route);
    // A routed emit's propagation planned ahead (graph_emit.cpp), when every write it makes can be made ready
    // before the first: each route it writes is registered and written once, and each mailbox it reaches is
    // reached once and either queues the envelope (its egress has no sink) or, with an empty queue, delivers it
    // at once. `plan_propagation` walks it as propagation would, without writing, and returns how many
    // envelopes it hands back (0 when it cannot be planned: it then runs journaled); `write_planned` makes
    // every write ready, then writes them in that order with the mailboxes' steps between them.
    std::size_t plan_propagation(RouteState& st);
    void write_planned(SharedPayload& payload, ProducerRef& producer, std::optional<std::uint64_t> control_epoch,
                       EnvelopeList& out);

    // The undo journal (graph_undo.cpp). `journaled` runs body(ch) with the mark set and a journal open: when
    // it runs out of memory anywhere, every step it made is undone, the mark is cleared, and the failure passes
    // on with the graph as it was; anything else that unwinds leaves the mark set (the cell poisons).
    template <class F>
    auto journaled(F&& body) {
        if (held_) forget_held();
        const bool hold = std::exchange(hold_next_, false);
        const std::uint64_t stamp = store_stamp_;
        change_begun_ = true;
        const Changing ch(&journal_);
        try {
            if constexpr (std::is_void_v<decltype(body(ch))>) {
                body(ch);
                close_journal(hold, stamp);
            } else {
                auto answer = body(ch);
                close_journal(hold, stamp);
                return answer;
            }
        } catch (const std::bad_alloc&) {
            roll_back(ch, stamp);
            change_begun_ = false;
            throw;
        }
    }
    // Forgets the records of a change that succeeded, or keeps them as the held journal.
    void close_journal(bool hold, std::uint64_t stamp) noexcept;
    void forget_held() noexcept;
    void forget_journal() noexcept;
    void roll_back(const Changing& ch, std::uint64_t stamp) noexcept;
    // The undo of each kind of step (`roll_back` visits the records with them).
    void undo(const Changing&, std::monostate&) noexcept;
    void undo(const Changing&, RegistrationUndo& r) noexcept;
    void undo(const Changing&, WriteUndo& r) noexcept;
    void undo(const Changing&, HistoryPopUndo& r) noexcept;
    void undo(const Changing&, StoreDropUndo& r) noexcept;
    void undo(const Changing&, AuditPruneUndo& r) noexcept;
    void undo(const Changing&, ConnectionUndo& r) noexcept;
    void undo(const Changing& ch, MailboxOfferUndo& r) noexcept;
    void undo(const Changing& ch, MailboxDeliveryUndo& r) noexcept;
    // Registers the route inside a change under way (its undo recorded when the change is journaled).
    void register_in(const Changing& ch, RouteState& st);
    // The states of a call's two routes, found or made, their registrations made ready in `pending`.
    std::pair<RouteState*, RouteState*> prepare_pair(const Route& a, const Route& b, PendingRegistrations& pending);

    // Propagation and connections (graph_propagation.cpp)
    void propagate(const Changing& ch, RouteState& st, Envelope envelope, EnvelopeList& out);
    // Removes the connection; allocates nothing.
    void unlink(const Changing& ch, Edge edge) noexcept;
    // Appends the envelope and the mirror of its route's write binding, and returns its payload for the
    // mirror and `sinks` sinks (nothing when there is neither).
    SharedPayload open_fanout(const Changing& ch, RouteState& st, const Envelope& envelope, std::size_t sinks,
                              EnvelopeList& out);

    // Materializers (graph_materializers.cpp)
    void emit_pair(RouteState& route, const Route& target, SharedPayload payload, ProducerRef producer,
                   std::optional<std::uint64_t> control_epoch);
    void drop_target(const Changing& ch, RouteState& source, std::size_t at) noexcept;
    void materialize_payload(const Changing& ch, const Envelope& source, RouteState& target, SharedPayload payload);

    // Mailboxes (graph_mailboxes.cpp)
    void mailbox_step(const Changing& ch, RouteState& st, const Envelope& envelope, EnvelopeList& out);
    void drain_mailbox(const Changing& ch, RouteState& egress, EnvelopeList& out);
    MailboxState* first_mailbox_fed_by(const Route& ingress);
    // One step of the deliveries under way, on the work list that stands in for recursion. Each field says
    // which kind of step uses it.
    struct DeliveryStep {
        enum class Kind : std::uint8_t {
            Drain,   // delivers, one by one, the envelopes a mailbox's queue held when the drain began
            FanOut,  // copies one delivery to its route's sinks, then hands it to that route's mailbox step
        };
        Kind kind = Kind::Drain;
        MailboxState* box = nullptr;    // Drain: the mailbox, draining while the step is on the list
        RouteState* route = nullptr;    // Drain: the mailbox's egress route; FanOut: the delivery's route
        Envelope envelope;              // FanOut: the delivery
        SharedPayload bytes;            // FanOut: its payload, for the sinks
        std::vector<RouteState*> sinks; // FanOut: the sinks, as the delivery found them
        std::size_t next = 0;           // FanOut: the next of `sinks`
    };
    DeliveryStep& push_step(DeliveryStep::Kind kind);
    void pop_step(const Changing& ch) noexcept;
    void push_fanout(const Changing& ch, RouteState& st, Envelope delivery, EnvelopeList& out);
    void run_deliveries(const Changing& ch, EnvelopeList& out);

    // Write bindings (graph_bindings.cpp)
    using BindingMap = std::map<std::string, std::shared_ptr<const WriteBinding>, std::less<>>;
    using BindingNode = BindingMap::node_type;
    using BindingIt = BindingMap::iterator;
    void bind(const Changing& ch, RouteState& request, std::shared_ptr<const WriteBinding> binding, BindingNode node,
              BindingIt at) noexcept;

    // Control loops (graph_control_loops.cpp)
    using LoopNode = std::map<std::string, ControlLoop, std::less<>>::node_type;
    void store_loop(const Changing& ch, LoopNode node) noexcept;

    // The read side (graph_read.cpp)
    const std::vector<const RouteState*>& registered_by_display() const;
    bool names_payload(const RouteState& st, std::uint64_t seq) const;
    std::uint64_t retained_payload_count(const RouteState& st) const;
    RetentionSnapshot retention_snapshot_of(const RouteState* st, const Route& route) const;
    CreditSnapshot credit_snapshot_of(const RouteState* st, const Route& route) const;

    // --- State ---
    StateMap states_;  // owns the states
    // The lookup index of `states_`: open addressing with linear probing over a power-of-two table kept at
    // most half full, each slot holding a state and its route's seeded hash. A lookup reads one slot and
    // then the state it finds, which the caller reads next anyway, where the map would walk a bucket list
    // through nodes and keys.
    struct IndexSlot {
        std::uint64_t hash = 0;
        RouteState* state = nullptr;  // null: empty
    };
    std::vector<IndexSlot> index_;
    // The key object of the last route looked up, and its state. No other key can take the key's address while
    // it is remembered: it is either the state's own key, which the state keeps for good, or the one held by
    // `last_held_` (only a key of another object than the state's own needs holding, so the usual lookup with
    // the state's own key changes no reference count). States are never removed, so the state stays valid.
    mutable const RouteKey* last_key_ = nullptr;
    mutable Route last_held_;
    mutable RouteState* last_state_ = nullptr;
    // Every registered route under its display text, in registration order; routes that differ only in
    // schema id share a display text and so share their payload ids.
    std::unordered_map<std::string_view, std::vector<RouteState*>> routes_by_display_;
    std::vector<Edge> edges_;
    std::uint64_t materializer_generation_ = 0;
    std::uint64_t store_stamp_ = 0;
    // Every registered route in display-text order, for the read side's sorted listings. Registration only
    // appends to `unsorted_routes_`; the next listing sorts those and merges them in, so repeated listings
    // of an unchanged graph sort nothing.
    mutable std::vector<const RouteState*> sorted_routes_;
    mutable std::vector<const RouteState*> unsorted_routes_;
    // The connections as the read side last listed them, and their positions in topology order.
    mutable std::vector<Edge> listed_edges_;
    mutable std::vector<std::size_t> topology_order_;
    std::map<std::string, MailboxState, std::less<>> mailboxes_;
    // The work list of deliveries: the first `delivery_depth_` steps are under way, innermost last. Steps
    // are kept for reuse with what they allocated; there are at most two per mailbox.
    std::vector<DeliveryStep> delivery_steps_;
    std::size_t delivery_depth_ = 0;
    std::map<std::string, std::shared_ptr<const WriteBinding>, std::less<>> bindings_;
    std::map<std::string, ControlLoop, std::less<>> control_loops_;
    bool change_begun_ = false;  // the change mark
    UndoJournal journal_;
    WriteUndo* write_undo_ = nullptr;  // the record of the journaled write under way, which holds its first pop and drop
    // A planned propagation: its steps in the order they are written, and the routes whose fan-out the walk
    // has still to finish (the work list that stands in for recursion). Kept with their room between calls.
    struct PlannedStep {
        enum class Kind : std::uint8_t {
            Write,    // writes `route`; its producer is the emit's, or `mirrored`'s reconciler (a binding's mirror)
            Queue,    // `box` queues the envelope of the write numbered `write`
            Deliver,  // `box` takes an envelope into its empty queue and delivers it at once (the next write)
        };
        Kind kind = Kind::Write;
        std::uint32_t write = 0;
        RouteState* route = nullptr;
        RouteState* mirrored = nullptr;
        MailboxState* box = nullptr;
    };
    struct PlannedFanOut {
        RouteState* route = nullptr;
        std::uint32_t write = 0;  // the number of the route's own write
        std::size_t next = 0;     // its next sink
    };
    std::vector<PlannedStep> planned_steps_;
    std::vector<PlannedFanOut> planned_fanouts_;
    std::uint32_t planned_writes_ = 0;
    std::uint64_t plan_number_ = 0;  // counts the plans; a route the plan writes is marked with its number
    // The writes of a planned propagation, made ready before the first is written; empty between calls.
    std::vector<EmitRoom> planned_rooms_;
    bool hold_next_ = false;           // the next journaled change keeps its journal
    bool held_ = false;                // the journal holds the records of the last change
    std::uint64_t held_stamp_ = 0;     // the store stamp from before that change
    std::uint64_t journal_number_ = 0; // counts the journals held
};

}  // namespace velmora::core
