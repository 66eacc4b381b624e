// The two steps of every emit into one route, for the files that emit (graph_emit.cpp, graph_materializers.cpp):
// the prepared step, which makes ready all the write allocates, and the write step. Both are inlined where they
// are called; this is the one place that steers it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/fault.hpp"
#include "core/graph_core.hpp"
#include "platform/system.hpp"

#define VELMORA_EMIT_STEP [[gnu::always_inline]] inline

namespace velmora::core {

VELMORA_EMIT_STEP GraphCore::EmitRoom GraphCore::prepare_write(RouteState& st, SharedPayload& payload,
                                                               const ProducerRef& producer) {
    EmitRoom room;  // filled in place: the usual emit moves nothing out of it
    room.seq = 1;
    if (st.latest) {
        if (st.latest->seq_source == std::numeric_limits<std::uint64_t>::max())
            base::internal_fault("route sequence overflowed u64");
        room.seq = st.latest->seq_source + 1;
    }
    if (!st.payloads.has_room(1) || !st.history.has_room(1)) [[unlikely]] make_route_room(st);
    // One producer writing again (the usual case) holds the very text the slot was recorded with.
    if (st.audit_writer_slot < st.audit.size() && &producer.producer_id.str() == &st.audit_writer.str()) {
        room.audit.slot = st.audit_writer_slot;
        room.audit.remembered = true;
    } else {
        room.audit = find_write_entry(st, producer.producer_id);
    }
    // One allocation with the payload's bytes when they were made with room; last, since it claims that room.
    room.envelope = make_envelope_for(payload);
    return room;
}

VELMORA_EMIT_STEP const Envelope& GraphCore::write(const Changing& ch, RouteState& st, EmitRoom& room,
                                                   SharedPayload& payload, ProducerRef& producer,
                                                   std::optional<std::uint64_t> control_epoch,
                                                   const TaintList* marks, AuditOrder order) {
    UndoRecord* undo = nullptr;
    if (UndoJournal* j = ch.journal()) [[unlikely]] {
        undo = &note_write(*j, st, room);
        write_undo_ = undo;
    }
    const std::uint64_t seq = room.seq;
    NewEnvelope& e = room.envelope;
    e->route = st.route;
    e->producer = std::move(producer);
    e->set_clock_domain(st.clock_domain);
    e->set_credit_class(st.credit_class);
    e->set_capabilities(st.capabilities);
    // The causality id "control-epoch-<epoch>" follows from the control epoch (ClosedEnvelope::causality_id).
    e->taints = marks ? *marks : st.builder_marks[control_epoch.has_value()];
    e->set_time_ms(platform::unix_ms(platform::wall_clock_now()));
    e->set_control_epoch(control_epoch);
    e->seq_source = seq;
    store_payload(ch, st, seq, payload, undo);
    e->payload = std::move(payload);
    Envelope made = std::move(e);
    const base::SharedText& producer_id = made->producer.producer_id;
    if (order == AuditOrder::BeforeLatest) record_write_audit(ch, st, room.audit, producer_id, seq);
    Envelope old = std::exchange(st.latest, made);
    const bool old_newest = was_newest(st, old);
    push_history(ch, st, std::move(made));  // the latest envelope keeps the record, and with it the producer
    if (order == AuditOrder::AfterHistory) record_write_audit(ch, st, room.audit, producer_id, seq);
    trim_history(ch, st, st.cap);
    release_replaced(ch, st, old, old_newest);
    if (undo) [[unlikely]] {
        undo->env = std::move(old);  // the record stayed in place: its room was made first
        write_undo_ = nullptr;
    }
    return st.latest;
}

}  // namespace velmora::core
