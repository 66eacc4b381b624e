// Materializers: the registered source -> target pairs, and copying a route's envelope onto its targets
// (the pair emits, the emit with every target, and replaying one retained parent onto a target).
#include "core/graph_write.hpp"

#include <algorithm>
#include <utility>

namespace velmora::core {
namespace {

// True when the envelope builder gives envelopes of this route no taint mark without a control epoch.
bool builder_marks_nothing(const RouteKey& k) noexcept {
    return !(k.plane() == plane::Write && k.variant() == variant::Request) && k.layer() != layer::Ephemeral;
}

template <class C, class T>
bool contains(const C& c, const T& v) {
    return std::find(c.begin(), c.end(), v) != c.end();
}

}  // namespace

bool GraphCore::register_materializer(const Route& source, const Route& target) {
    PendingRegistrations pending;
    auto [s, t] = prepare_pair(source, target, pending);
    if (contains(s->targets, t)) return false;  // both routes are registered already
    make_room(s->targets, 1);
    commit_registration(begin_change(), pending);
    s->targets.push_back(t);
    ++materializer_generation_;
    return true;
}

bool GraphCore::unregister_materializer(const Route& source, const Route& target) {
    RouteState* s = find_mut(source);
    const RouteState* t = find(target);
    if (!s || !t) return false;
    auto it = std::find(s->targets.begin(), s->targets.end(), t);
    if (it == s->targets.end()) return false;
    drop_target(begin_change(), *s, static_cast<std::size_t>(it - s->targets.begin()));
    return true;
}

void GraphCore::drop_target(const Changing&, RouteState& s, std::size_t at) noexcept {
    s.targets.erase(s.targets.begin() + static_cast<std::ptrdiff_t>(at));
    ++materializer_generation_;
}

bool GraphCore::has_materializer(const Route& source, const Route& target) const {
    const RouteState* s = find(source);
    const RouteState* t = find(target);
    return s && t && contains(s->targets, t);
}

// Emits the payload on the route and on the target. Where neither envelope can carry a taint mark, both
// share one block; otherwise the target inherits the route envelope's marks. Both emits are made ready before
// either changes anything, so that running out of memory changes neither; only a pair whose target is the
// route itself (each emit then needs what the other leaves) goes one emit after the other.
void GraphCore::emit_pair(RouteState& st, const Route& target, SharedPayload payload, ProducerRef producer,
                          std::optional<std::uint64_t> control_epoch) {
    RouteState& t = state_of(target);
    const bool shared = !control_epoch && builder_marks_nothing(*st.route) && builder_marks_nothing(*t.route);
    if (&t != &st && st.registered() && t.registered()) {
        SharedPayload target_payload = payload;
        ProducerRef target_producer = default_producer();
        EmitRoom source_room = prepare_write(st, payload, producer);
        EmitRoom target_room = prepare_write(t, target_payload, target_producer);
        const Changing ch = begin_change();
        if (shared) {
            write(ch, st, source_room, payload, producer, std::nullopt, nullptr, AuditOrder::BeforeLatest);
            write(ch, t, target_room, target_payload, target_producer, std::nullopt, nullptr, AuditOrder::BeforeLatest);
            return;
        }
        const Envelope& source = write(ch, st, source_room, payload, producer, control_epoch);
        // As `materialize_payload`: the source's marks and the history first, or no marks and the audit first.
        const bool marked = !source->taints.empty();
        write(ch, t, target_room, target_payload, target_producer, source->control_epoch(),
              marked ? &source->taints : nullptr, marked ? AuditOrder::AfterHistory : AuditOrder::BeforeLatest);
        return;
    }
    // A new route, or a pair whose target is the route itself (each emit then needs what the other leaves): one
    // emit after the other, journaled.
    journaled([&](const Changing& ch) {
        if (shared) {
            emit_step(ch, st, payload, std::move(producer), std::nullopt, nullptr, AuditOrder::BeforeLatest);
            emit_step(ch, t, std::move(payload), default_producer(), std::nullopt, nullptr, AuditOrder::BeforeLatest);
            return;
        }
        Envelope source = emit_step(ch, st, payload, std::move(producer), control_epoch);
        materialize_payload(ch, source, t, std::move(payload));
    });
}

bool GraphCore::emit_single_if_unrouted_and_materializer_drop(const Route& route, const Route& target,
                                                              SharedPayload payload, ProducerRef producer,
                                                              std::optional<std::uint64_t> control_epoch) {
    RouteState* st = find_mut(route);
    if (!st || st->routed) return false;  // a registered pair has a registered source
    const RouteState* t = find(target);
    if (!t || !contains(st->targets, t)) return false;
    emit_pair(*st, target, std::move(payload), std::move(producer), control_epoch);
    return true;
}

bool GraphCore::emit_with_profile(const Route& route, const Route& target, SharedPayload payload,
                                  ProducerRef producer, std::optional<std::uint64_t> control_epoch) {
    RouteState* st = unrouted_state(route);
    if (!st) return false;
    emit_pair(*st, target, std::move(payload), std::move(producer), control_epoch);
    return true;
}

// A materialized envelope carries its source's taint marks, when it has any, in place of the builder's.
void GraphCore::materialize_payload(const Changing& ch, const Envelope& source, RouteState& target,
                                    SharedPayload payload) {
    if (!source->taints.empty()) {
        emit_step(ch, target, std::move(payload), default_producer(), source->control_epoch(), &source->taints);
    } else {
        emit_step(ch, target, std::move(payload), default_producer(), source->control_epoch(), nullptr,
                  AuditOrder::BeforeLatest);
    }
}

std::optional<EnvelopeList> GraphCore::emit_single_if_unrouted_with_materializers(
    const Route& route, SharedPayload payload, ProducerRef producer, std::optional<std::uint64_t> control_epoch,
    std::size_t answers, std::size_t* needed) {
    RouteState* st = unrouted_state(route);
    if (!st) return std::nullopt;
    std::vector<RouteState*> targets(st->targets.begin(), st->targets.end());
    if (answers != kAnyAnswers && answers != 1 + targets.size()) {
        *needed = 1 + targets.size();
        return EnvelopeList();
    }
    EnvelopeList out;
    out.reserve(1 + targets.size());
    const bool apart = st->registered() && !contains(targets, st) &&
                       std::all_of(targets.begin(), targets.end(), [](const RouteState* t) { return t->registered(); });
    if (apart) {
        // Every emit made ready before the first changes anything: running out of memory changes none of them.
        // Each target copies the route's envelope: its block, its control epoch and its marks.
        std::vector<EmitRoom> rooms;
        rooms.reserve(targets.size());
        std::vector<SharedPayload> bytes(targets.size(), payload);
        std::vector<ProducerRef> producers(targets.size(), default_producer());
        for (std::size_t i = 0; i < targets.size(); ++i) rooms.push_back(prepare_write(*targets[i], bytes[i], producers[i]));
        EmitRoom source_room = prepare_write(*st, payload, producer);  // last: it may claim the block's record room
        const Changing ch = begin_change();
        const Envelope& source = write(ch, *st, source_room, payload, producer, control_epoch);
        out.push_back(source);
        const TaintList* marks = source->taints.empty() ? nullptr : &source->taints;
        for (std::size_t i = 0; i < targets.size(); ++i)
            out.push_back(write(ch, *targets[i], rooms[i], bytes[i], producers[i], source->control_epoch(), marks));
        return out;
    }
    // A new route among them, or the route its own target: one emit after the other, journaled.
    journaled([&](const Changing& ch) {
        Envelope source = emit_step(ch, *st, std::move(payload), std::move(producer), control_epoch);
        out.push_back(source);
        const TaintList* marks = source->taints.empty() ? nullptr : &source->taints;
        for (RouteState* t : targets)
            out.push_back(emit_step(ch, *t, payload_bytes_of(*source), default_producer(), source->control_epoch(), marks));
    });
    return out;
}

// Everything is made ready first (both registrations, the parent's bytes, the target's emit), so that running
// out of memory changes nothing, not even the registration of a new route.
Envelope GraphCore::materialize_one_parent(const Route& source, std::uint64_t seq_source, const Route& target,
                                           ProducerRef producer) {
    PendingRegistrations pending;
    auto [sp, tp] = prepare_pair(source, target, pending);
    RouteState& s = *sp;
    RouteState& t = *tp;
    Envelope parent;
    if (s.latest && s.latest->seq_source == seq_source) {
        parent = s.latest;
    } else {
        auto it = std::find_if(s.history.begin(), s.history.end(),
                               [&](const Envelope& e) { return e->seq_source == seq_source; });
        if (it != s.history.end()) parent = *it;
    }
    if (!parent) {
        if (pending.count != 0) commit_registration(begin_change(), pending);
        return nullptr;
    }
    SharedPayload bytes = payload_bytes_of(*parent);
    EmitRoom room = prepare_write(t, bytes, producer);
    const Changing ch = begin_change();
    commit_registration(ch, pending);
    const TaintList* marks = parent->taints.empty() ? nullptr : &parent->taints;
    return write(ch, t, room, bytes, producer, parent->control_epoch(), marks);
}

}  // namespace velmora::core
