// Control loops: the envelope of one tick.
#include "core/control_loop.hpp"

#include <memory>
#include <string_view>

#include "platform/system.hpp"

namespace velmora::core {

Envelope tick(const ControlLoop& loop) {
    const std::uint64_t epoch = loop.epoch + 1;  // wraps only after 2**64 ticks
    // The epoch text is made once and reused in all four ids and the payload id; epoch 7 gives
    // nineteen zeros then "7", so the correlation id reads "<name>#" followed by it.
    const std::string digits = decimal20(epoch);
    const std::uint64_t now = platform::unix_ms(platform::wall_clock_now());

    auto e = make_envelope();
    e->route = loop.write_request;
    e->producer = ProducerRef{loop.name, producer_kind::ControlLoop};
    e->set_clock_domain("control_epoch");
    LineageIds ids;
    ids.correlation_id = loop.name + "#" + digits;
    ids.causality_id = "control-epoch-" + digits;
    ids.trace_id = "trace:" + loop.name + ":" + digits;
    // The first write makes the extras block; because it now holds a payload id text of its own,
    // payload_id() returns "control-loop-<E>" rather than the route-formed id.
    EnvelopeExtras& extras = e->write_extras();
    extras.lineage = std::move(ids);
    e->taints = TaintList({TaintMark{taint_domain::Scheduling, "SCHED_GATED", loop.name}});
    extras.guards.push_back(ScheduleGuard{std::nullopt, GuardNotBeforeEpoch{epoch + 1}});
    extras.payload_id_text = "control-loop-" + digits;
    e->set_credit_class("control");
    e->set_capabilities(kWriteCapabilities);
    e->set_control_epoch(epoch);
    e->seq_source = epoch;
    e->set_time_ms(now);
    return e;
}

}  // namespace velmora::core
