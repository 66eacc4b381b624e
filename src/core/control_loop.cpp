// Control loops: the envelope of one tick.
#include "core/control_loop.hpp"

#include <memory>
#include <string_view>

#include "platform/system.hpp"

namespace velmora::core {
namespace {

constexpr std::string_view kWriteCapability[] = {"write"};

}  // namespace

Envelope tick(ControlLoop& loop) {
    const std::uint64_t epoch = ++loop.epoch;  // wraps only after 2**64 ticks
    const std::string digits = decimal20(epoch);
    const std::uint64_t now = platform::unix_ms(platform::wall_clock_now());

    auto e = make_envelope();
    e->route = loop.write_request;
    e->producer = ProducerRef{loop.name, producer_kind::ControlLoop};
    e->clock_domain = "control_epoch";
    LineageIds ids;
    ids.correlation_id = loop.name + "#" + digits;
    ids.causality_id = "control-epoch-" + digits;
    ids.trace_id = "trace:" + loop.name + ":" + digits;
    e->extras.write().lineage = std::move(ids);
    e->taints = TaintList({TaintMark{taint_domain::Scheduling, "SCHED_GATED", loop.name}});
    e->extras.write().guards.push_back(ScheduleGuard{std::nullopt, GuardNotBeforeEpoch{epoch + 1}});
    e->extras.write().payload_id_text = "control-loop-" + digits;
    e->credit_class = "control";
    e->set_capabilities(kWriteCapability);
    e->set_control_epoch(epoch);
    e->seq_source = epoch;
    e->event_time_ms = now;
    e->ingest_time_ms = now;
    return e;
}

}  // namespace velmora::core
