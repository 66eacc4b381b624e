// Route states and registration: finding or making the one state of a route, registering it (descriptor,
// taint marks, retention policy and cap) and changing its retention afterwards.
#include "core/graph_core.hpp"

#include <random>
#include <utility>

#include "base/fault.hpp"

namespace velmora::core {
namespace {

// Random keys for the graph's hashed maps, drawn once per process, so no result can come to depend on their
// iteration order.
std::uint64_t process_hash_seed() {
    // Both halves come from std::random_device: the first draw is shifted into the high 32 bits
    // and XORed with the second. The static local is set up on the first call only, and every
    // later call returns that same value.
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return seed;
}

}  // namespace

std::size_t GraphCore::SeededRouteHash::operator()(const Route& r) const noexcept {
    // The route's stable hash is XORed with the seed. The xor-shift and multiply steps then spread
    // the high bits into the low ones, because lookup only keeps the low bits through its mask.
    std::uint64_t h = r->stable_hash() ^ seed;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

// The index starts at 32 slots. Its size must stay a power of two, because lookup masks with size
// - 1, and state_of only ever doubles it.
GraphCore::GraphCore() : states_(16, SeededRouteHash{process_hash_seed()}), index_(32) {}

RouteState* GraphCore::lookup(const Route& route, std::uint64_t hash) const noexcept {
    const std::size_t mask = index_.size() - 1;
    // This is linear probing, and it stops at the first empty slot. It always ends because
    // state_of keeps the index at most half full. With 32 slots it holds up to 16 states, and the
    // 17th doubles the index to 64.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const IndexSlot& slot = index_[i];
        if (!slot.state) return nullptr;
        // The stored hash is compared first. Pointer identity then saves a full key comparison
        // when the same Route object is looked up again.
        if (slot.hash == hash && (slot.state->route == route || *slot.state->route == *route)) return slot.state;
    }
}

void GraphCore::remember(const Route& route, RouteState* st) const {
    // A caller's Route that is a different object from the state's own is kept in last_held_. That
    // way the raw pointer in last_key_ always has an owner.
    if (route != st->route) last_held_ = route;
    last_key_ = route.get();
    last_state_ = st;
}

RouteState* GraphCore::locate(const Route& route) const {
    // The cache that remember fills is tried first, before any probing.
    if (RouteState* st = last_found(route)) return st;
    RouteState* st = lookup(route, states_.hash_function()(route));
    if (st) remember(route, st);
    return st;
}

const RouteState* GraphCore::find(const Route& route) const { return locate(route); }

RouteState* GraphCore::find_mut(const Route& route) { return locate(route); }

RouteState& GraphCore::state_of(const Route& route) {
    if (RouteState* st = last_found(route)) return *st;
    const std::uint64_t hash = states_.hash_function()(route);
    RouteState* st = lookup(route, hash);
    if (!st) {
        // Grown before the state is made, so that nothing can fail between making it and indexing it.
        if (2 * (states_.size() + 1) > index_.size()) {
            std::vector<IndexSlot> grown(2 * index_.size());
            const std::size_t mask = grown.size() - 1;
            for (const IndexSlot& slot : index_) {
                if (!slot.state) continue;
                // Slots are moved using their stored hash, so no route is hashed again.
                std::size_t i = slot.hash & mask;
                while (grown[i].state) i = (i + 1) & mask;
                grown[i] = slot;
            }
            index_ = std::move(grown);
        }
        auto made = std::make_unique<RouteState>();
        made->route = route;
        st = made.get();
        states_.emplace(route, std::move(made));
        const std::size_t mask = index_.size() - 1;
        std::size_t i = hash & mask;
        while (index_[i].state) i = (i + 1) & mask;
        index_[i] = {hash, st};
    }
    remember(route, st);
    return *st;
}

void GraphCore::prepare_registration(RouteState& st, PendingRegistrations& pending) {
    // A route that is already registered, or already pending in this call, is skipped. Duplicates
    // in one call therefore get only one entry.
    if (st.registered()) return;
    for (std::size_t i = 0; i < pending.count; ++i)
        if (pending.routes[i].st == &st) return;
    const RouteKey& k = *st.route;
    if (base::Status valid = validate_route(k.ns(), k.family(), k.stream(), k.variant()); !valid)
        base::internal_fault("invalid route registered: " + valid.error().message);
    if (pending.count == pending.routes.size()) base::internal_fault("too many routes registered in one call");
    PendingRegistration& p = pending.routes[pending.count];
    p.descriptor = std::make_unique<PortDescriptor>(PortDescriptor::default_for_route(st.route));
    std::vector<TaintMark> marks;
    // marks[1] is marks[0] plus SCHED_READY. write picks builder_marks[1] when a control epoch is
    // given.
    if (k.plane() == plane::Write && k.variant() == variant::Request)
        marks.push_back({taint_domain::Coherence, "COHERENCE_WRITE_PENDING", k.display()});
    if (k.layer() == layer::Ephemeral) marks.push_back({taint_domain::Determinism, "DET_NONREPLAYABLE", k.display()});
    p.marks[0] = TaintList(marks);
    marks.push_back({taint_domain::Scheduling, "SCHED_READY", k.display()});
    p.marks[1] = TaintList(std::move(marks));
    p.policy = RetentionPolicy::default_for_layer(k.layer());
    // Room for this route and every route pending before it that shares its display text.
    std::size_t same = 1;
    // This counts the earlier pending routes with the same display text. Two of them plus this one
    // gives same = 3 slots of room.
    for (std::size_t i = 0; i < pending.count; ++i) same += pending.routes[i].st->route->display() == k.display();
    p.same_display = &routes_by_display_[k.display()];
    // Both lists get their room here, so the push_backs in the noexcept commit cannot allocate.
    make_room(*p.same_display, same);
    make_room(unsorted_routes_, pending.count + 1);
    p.st = &st;
    ++pending.count;
}

// Every allocation was done in prepare_registration, so this only moves values. With a journal,
// each route gets a RegistrationUndo, which the undo pops in reverse.
void GraphCore::commit_registration(const Changing& ch, PendingRegistrations& pending) noexcept {
    UndoJournal* journal = ch.journal();
    for (std::size_t i = 0; i < pending.count; ++i) {
        PendingRegistration& p = pending.routes[i];
        RouteState& st = *p.st;
        if (journal) {
            // Room was made with the registration (`register_in`, `connect`).
            RegistrationUndo& undo = journal->add<RegistrationUndo>();
            undo.route = &st;
            undo.same_display = p.same_display;
        }
        st.descriptor = std::move(p.descriptor);
        st.clock_domain = st.descriptor->clock_domain;
        st.credit_class = st.descriptor->credit_class;
        st.capabilities = st.descriptor->capabilities;
        // The fixed codes come from the three descriptor fields just copied, so they must be set
        // after them.
        st.fixed_codes = ClosedEnvelope::fixed_codes(st.clock_domain, st.credit_class, st.capabilities);
        st.builder_marks[0] = std::move(p.marks[0]);
        st.builder_marks[1] = std::move(p.marks[1]);
        p.same_display->push_back(&st);
        unsorted_routes_.push_back(&st);  // the read side sorts it into its display order when next asked
        st.policy = std::move(p.policy);
        st.cap = core::history_cap(st.policy);
    }
    pending.count = 0;
}

RouteState& GraphCore::registered(RouteState& st) {
    // A state that already has a descriptor is returned without starting a change.
    if (st.descriptor) return st;
    PendingRegistrations pending;
    prepare_registration(st, pending);
    commit_registration(begin_change(), pending);
    return st;
}

RouteState& GraphCore::register_route(const Route& route) { return registered(state_of(route)); }

RetentionPolicy GraphCore::configure_retention(const Route& route, RetentionPolicy policy) {
    RouteState& st = state_of(route);
    PendingRegistrations pending;
    prepare_registration(st, pending);
    // A bounded history with no limit gets the default limit. The returned policy shows that
    // default.
    if (policy.latest_replay_policy == kBoundedHistory && !policy.history_limit) policy.history_limit = kDefaultHistoryLimit;
    // The descriptor's copies and the kept policy are made before anything changes.
    RetentionPolicy kept = policy;
    std::string texts[4] = {policy.latest_replay_policy, policy.durability_class, policy.replay_window,
                            policy.payload_retention_policy};
    const Changing ch = begin_change();
    commit_registration(ch, pending);
    PortDescriptor& d = *st.descriptor;
    d.latest_replay_policy = std::move(texts[0]);
    d.durability_class = std::move(texts[1]);
    d.replay_window = std::move(texts[2]);
    d.payload_retention_policy = std::move(texts[3]);
    // The cap is derived from kept before kept is moved into the state.
    st.cap = core::history_cap(kept);
    st.policy = std::move(kept);
    // The history is cut to the new cap, so lowering the retention drops the oldest envelopes now.
    trim_history(ch, st, st.cap);
    return policy;
}

std::optional<std::uint64_t> GraphCore::history_cap(const Route& route) const {
    const RouteState* st = find(route);
    if (st && st->registered()) return st->cap;
    // An unknown or unregistered route gets its layer's default cap, and no state is created for
    // it.
    return core::history_cap(RetentionPolicy::default_for_layer(route->layer()));
}

}  // namespace velmora::core
