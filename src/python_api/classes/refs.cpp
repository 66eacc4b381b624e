#include "python_api/classes/refs.hpp"

namespace velmora::py {

template <>
void describe<ProducerRefV>(ClassBuilder<ProducerRefV>& b) {
    b.unbuilt_constructor<"ProducerRef(producer_id, kind)">();
}

template <>
void describe<RuntimeRefV>(ClassBuilder<RuntimeRefV>& b) {
    b.unbuilt_constructor<"RuntimeRef(runtime_id)">();
}

template <>
void describe<ClockDomainRefV>(ClassBuilder<ClockDomainRefV>& b) {
    b.unbuilt_constructor<"ClockDomainRef(clock_domain_id)">();
}

template <>
void describe<PayloadRefV>(ClassBuilder<PayloadRefV>& b) {
    b.unbuilt_constructor<"PayloadRef(payload_id, logical_length_bytes=0, codec_id=..., inline_bytes=...)">();
}

template <>
void describe<TaintMarkV>(ClassBuilder<TaintMarkV>& b) {
    b.unbuilt_constructor<"TaintMark(domain, value_id, origin_id)">();
}

template <>
void describe<ScheduleGuardV>(ClassBuilder<ScheduleGuardV>& b) {
    (void)b;
}

}  // namespace velmora::py
