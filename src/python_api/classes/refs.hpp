// Python classes: ProducerRef, RuntimeRef, ClockDomainRef, PayloadRef, TaintMark, ScheduleGuard.
#pragma once

#include "python_api/frame/class.hpp"

namespace velmora::py {

struct ProducerRefV {
    static constexpr const char* py_name = "ProducerRef";
};
struct RuntimeRefV {
    static constexpr const char* py_name = "RuntimeRef";
};
struct ClockDomainRefV {
    static constexpr const char* py_name = "ClockDomainRef";
};
struct PayloadRefV {
    static constexpr const char* py_name = "PayloadRef";
};
struct TaintMarkV {
    static constexpr const char* py_name = "TaintMark";
};
struct ScheduleGuardV {
    static constexpr const char* py_name = "ScheduleGuard";
};

template <>
void describe<ProducerRefV>(ClassBuilder<ProducerRefV>& b);
template <>
void describe<RuntimeRefV>(ClassBuilder<RuntimeRefV>& b);
template <>
void describe<ClockDomainRefV>(ClassBuilder<ClockDomainRefV>& b);
template <>
void describe<PayloadRefV>(ClassBuilder<PayloadRefV>& b);
template <>
void describe<TaintMarkV>(ClassBuilder<TaintMarkV>& b);
template <>
void describe<ScheduleGuardV>(ClassBuilder<ScheduleGuardV>& b);

}  // namespace velmora::py
