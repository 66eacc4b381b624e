// The two steps of every emit into one route, for the files that emit (graph_emit.cpp, graph_materializers.cpp):
// the prepared step, which makes ready all the write allocates, and the write step, with the undo record a
// journaled write notes first. All are inlined where they are called; this is the one place that steers it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/fault.hpp"
#include "core/graph_core.hpp"
#include "platform/system.hpp"

#if defined(VELMORA_COVERAGE)
#define VELMORA_EMIT_STEP inline  // one body per function, whose branches the coverage counts once
#else
#define VELMORA_EMIT_STEP [[gnu::always_inline]] inline
#endif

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

// What a write changes of the route's scalars, kept so that its undo can put them back; and room for every
// record the write adds after it (the envelopes a trim takes off, the stored payloads it releases, two prunes of
// the audit list), so that none of them can fail and this record stays where it is until the write is done.
VELMORA_EMIT_STEP WriteUndo& GraphCore::note_write(UndoJournal& journal, RouteState& st, const EmitRoom& room) {
    const std::size_t held = st.history.size() + 1;
    const std::size_t pops = st.cap && held > *st.cap ? held - static_cast<std::size_t>(*st.cap) : 0;
    journal.reserve(2 * pops + 4, st.audit.size() + 1);
    WriteUndo& r = journal.add<WriteUndo>();
    r.route = &st;
    r.history_descents = st.history_descents;
    r.had_history = st.has_history;
    // A writer the route remembers leaves the remembered writer as it is.
    r.writer_changed = !room.audit.remembered;
    if (r.writer_changed) [[unlikely]] r.writer = st.audit_writer;
    r.writer_slot = st.audit_writer_slot;
    r.seq = room.seq;
    r.audit_appended = !room.audit.remembered && room.audit.entry;
    r.audit_slot = room.audit.slot;
    if (!r.audit_appended && r.audit_slot < st.audit.size()) r.audit_seq = st.audit[r.audit_slot].seq_source;
    return r;
}

VELMORA_EMIT_STEP const Envelope& GraphCore::write(const Changing& ch, RouteState& st, EmitRoom& room,
                                                   SharedPayload& payload, ProducerRef& producer,
                                                   std::optional<std::uint64_t> control_epoch,
                                                   const TaintList* marks, AuditOrder order) {
    WriteUndo* undo = nullptr;
    if (UndoJournal* j = ch.journal()) [[unlikely]] {
        undo = &note_write(*j, st, room);
        write_undo_ = undo;
    }
    const std::uint64_t seq = room.seq;
    NewEnvelope& e = room.envelope;
    e->route = st.route;
    e->producer = std::move(producer);
    e->set_fixed_codes(st.fixed_codes);  // the codes of the route's clock domain, credit class and capabilities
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
    if (undo) [[unlikely]] undo->latest_in_history = old && !st.history.empty() && st.history.back().get() == old.get();
    const bool old_newest = was_newest(st, old);
    push_history(ch, st, std::move(made));  // the latest envelope keeps the record, and with it the producer
    if (order == AuditOrder::AfterHistory) record_write_audit(ch, st, room.audit, producer_id, seq);
    trim_history(ch, st, st.cap);
    release_replaced(ch, st, old, old_newest);
    if (undo) [[unlikely]] {
        // The record stayed in place: its room was made first. A latest envelope the history still holds is
        // found there again by the undo.
        if (!undo->latest_in_history && old) [[unlikely]] undo->latest = std::move(old);
        write_undo_ = nullptr;
    }
    return st.latest;
}

}  // namespace velmora::core
