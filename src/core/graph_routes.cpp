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
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return seed;
}

}  // namespace

std::size_t GraphCore::SeededRouteHash::operator()(const Route& r) const noexcept {
    std::uint64_t h = r->stable_hash() ^ seed;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

GraphCore::GraphCore() : states_(16, SeededRouteHash{process_hash_seed()}) {}

const RouteState* GraphCore::find(const Route& route) const {
    if (RouteState* st = last_found(route)) return st;
    auto it = states_.find(route);
    if (it == states_.end()) return nullptr;
    last_route_ = route;
    last_state_ = it->second.get();
    return last_state_;
}

RouteState* GraphCore::find_mut(const Route& route) { return const_cast<RouteState*>(find(route)); }

RouteState& GraphCore::state_of(const Route& route) {
    if (RouteState* st = last_found(route)) return *st;
    auto [it, made] = states_.try_emplace(route);
    if (made) {
        it->second = std::make_unique<RouteState>();
        it->second->route = route;
    }
    last_route_ = route;
    last_state_ = it->second.get();
    return *last_state_;
}

RouteState& GraphCore::registered(RouteState& st) {
    if (st.descriptor) return st;
    const RouteKey& k = *st.route;
    if (base::Status valid = validate_route(k.ns(), k.family(), k.stream(), k.variant()); !valid)
        base::internal_fault("invalid route registered: " + valid.error().message);
    st.descriptor = std::make_unique<PortDescriptor>(PortDescriptor::default_for_route(st.route));
    std::vector<TaintMark> marks;
    if (k.plane() == plane::Write && k.variant() == variant::Request)
        marks.push_back({taint_domain::Coherence, "COHERENCE_WRITE_PENDING", k.display()});
    if (k.layer() == layer::Ephemeral) marks.push_back({taint_domain::Determinism, "DET_NONREPLAYABLE", k.display()});
    st.builder_marks[0] = TaintList(marks);
    marks.push_back({taint_domain::Scheduling, "SCHED_READY", k.display()});
    st.builder_marks[1] = TaintList(std::move(marks));
    routes_by_display_[k.display()].push_back(&st);
    unsorted_routes_.push_back(&st);  // the read side sorts it into its display order when next asked
    st.policy = RetentionPolicy::default_for_layer(k.layer());
    st.cap = core::history_cap(st.policy);
    return st;
}

RouteState& GraphCore::register_route(const Route& route) { return registered(state_of(route)); }

RetentionPolicy GraphCore::configure_retention(const Route& route, RetentionPolicy policy) {
    RouteState& st = register_route(route);
    if (policy.latest_replay_policy == kBoundedHistory && !policy.history_limit) policy.history_limit = kDefaultHistoryLimit;
    PortDescriptor& d = *st.descriptor;
    d.latest_replay_policy = policy.latest_replay_policy;
    d.durability_class = policy.durability_class;
    d.replay_window = policy.replay_window;
    d.payload_retention_policy = policy.payload_retention_policy;
    st.cap = core::history_cap(policy);
    st.policy = policy;
    trim_history(st, st.cap);
    return policy;
}

std::optional<std::uint64_t> GraphCore::history_cap(const Route& route) const {
    const RouteState* st = find(route);
    if (st && st->registered()) return st->cap;
    return core::history_cap(RetentionPolicy::default_for_layer(route->layer()));
}

}  // namespace velmora::core
