// Python classes: ProducerRef, RuntimeRef, ClockDomainRef, PayloadRef, TaintMark, ScheduleGuard.
#pragma once

#include "core/model.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

// Each wrapper holds its core value by value. The getters and constructors in refs.cpp read and
// build that member.
struct ProducerRefV {
    static constexpr const char* py_name = "ProducerRef";
    core::ProducerRef value;
};
struct RuntimeRefV {
    static constexpr const char* py_name = "RuntimeRef";
    core::RuntimeRef value;
};
struct ClockDomainRefV {
    static constexpr const char* py_name = "ClockDomainRef";
    core::ClockDomainRef value;
};
struct PayloadRefV {
    static constexpr const char* py_name = "PayloadRef";
    core::PayloadRef value;
};
struct TaintMarkV {
    static constexpr const char* py_name = "TaintMark";
    core::TaintMark value;
};
struct ScheduleGuardV {
    static constexpr const char* py_name = "ScheduleGuard";
    core::ScheduleGuard value;
};

// These specializations fill each class table in refs.cpp: constructor, getters and, for
// ScheduleGuard, static methods.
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
