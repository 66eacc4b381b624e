// The bodies and class tables of ProducerRef, RuntimeRef, ClockDomainRef, PayloadRef, TaintMark, ScheduleGuard.
#include "python_api/classes/refs.hpp"

#include "python_api/classes/enumerations.hpp"
#include "python_api/classes/routes.hpp"
#include "python_api/frame/params_extra.hpp"
#include "python_api/frame/validators.hpp"

namespace velmora::py {
namespace {

// --- ProducerRef, RuntimeRef, ClockDomainRef ---

const std::string& producer_id(const ProducerRefV& p) { return p.value.producer_id; }

// kind is a ProducerKind object, and only its code is stored. An empty producer_id raises
// ValueError.
PyResult<ProducerRefV> producer_new(std::string producer_id, Ref<ProducerKindV> kind) {
    VM_CHECK(require_non_empty_string("producer_id", producer_id));
    return ProducerRefV{{std::move(producer_id), kind->code}};
}
// Each read builds a new ProducerKind value from the stored code.
ProducerKindV producer_kind(const ProducerRefV& p) { return ProducerKindV{p.value.kind}; }

PyResult<RuntimeRefV> runtime_new(std::string runtime_id) {
    // An empty runtime_id is refused. Any other text is kept as given.
    VM_CHECK(require_non_empty_string("runtime_id", runtime_id));
    return RuntimeRefV{{std::move(runtime_id)}};
}

PyResult<ClockDomainRefV> clock_domain_new(std::string clock_domain_id) {
    // An empty clock_domain_id is refused in the same way.
    VM_CHECK(require_non_empty_string("clock_domain_id", clock_domain_id));
    return ClockDomainRefV{{std::move(clock_domain_id)}};
}

// --- TaintMark ---

PyResult<TaintMarkV> taint_new(Ref<TaintDomainV> domain, std::string value_id, std::string origin_id) {
    // value_id is checked before origin_id, so when both are empty the error names value_id.
    VM_CHECK(require_non_empty_string("value_id", value_id));
    VM_CHECK(require_non_empty_string("origin_id", origin_id));
    // Only the domain's code is kept. taint_domain rebuilds the enum value from it.
    return TaintMarkV{{domain->code, std::move(value_id), std::move(origin_id)}};
}
TaintDomainV taint_domain(const TaintMarkV& t) { return TaintDomainV{t.value.domain}; }

// --- PayloadRef ---

// Leaving codec_id or inline_bytes out gives the default; an explicit None is refused by their conversions.
PyResult<PayloadRefV> payload_new(std::string payload_id, Def<NonNegativeInt<"logical_length_bytes">, 0> length,
                                  Def<std::string, Lit{"identity"}> codec_id, Omit<Bytes> inline_bytes) {
    // payload_id is checked before codec_id.
    VM_CHECK(require_non_empty_string("payload_id", payload_id));
    // codec_id defaults to "identity". An explicit empty string raises ValueError.
    VM_CHECK(require_non_empty_string("codec_id", codec_id.value));
    // An omitted inline_bytes becomes an empty string. After this line, leaving it out and passing
    // b"" give the same record.
    std::string inline_copy = inline_bytes ? std::move(*inline_bytes).take() : std::string();
    // length has already passed the NonNegativeInt conversion, so a negative value is refused
    // before this body runs.
    return PayloadRefV{{std::move(payload_id), length.value, std::move(codec_id.value), std::move(inline_copy)}};
}
// The view points into the object's own copy of the inline bytes.
BytesView payload_inline(const PayloadRefV& p) { return BytesView{p.value.inline_bytes}; }

// --- ScheduleGuard ---

ScheduleGuardV guard_not_before_epoch(NonNegativeInt<"epoch"> epoch) {
    // Both guards start with no expiry (expires_at_epoch is nullopt). epoch has passed the
    // non-negative check.
    return ScheduleGuardV{{std::nullopt, core::GuardNotBeforeEpoch{epoch}}};
}
ScheduleGuardV guard_wait_for_ack(Ref<RouteRefV> route) {
    // The guard shares the route key held by the RouteRef.
    return ScheduleGuardV{{std::nullopt, core::GuardWaitForAck{route->route}}};
}

}  // namespace

template <>
void describe<ProducerRefV>(ClassBuilder<ProducerRefV>& b) {
    b.constructor<"ProducerRef(producer_id, kind)", &producer_new>()
        .getter<"producer_id", &producer_id>()
        .getter<"kind", &producer_kind>();
}

template <>
void describe<RuntimeRefV>(ClassBuilder<RuntimeRefV>& b) {
    b.constructor<"RuntimeRef(runtime_id)", &runtime_new>()
        .getter<"runtime_id", &member<&RuntimeRefV::value, &core::RuntimeRef::runtime_id>>();
}

template <>
void describe<ClockDomainRefV>(ClassBuilder<ClockDomainRefV>& b) {
    b.constructor<"ClockDomainRef(clock_domain_id)", &clock_domain_new>()
        .getter<"clock_domain_id", &member<&ClockDomainRefV::value, &core::ClockDomainRef::clock_domain_id>>();
}

template <>
void describe<PayloadRefV>(ClassBuilder<PayloadRefV>& b) {
    using R = core::PayloadRef;
    // In the signature text, the "..." defaults stand for "identity" and for an omitted
    // inline_bytes.
    b.constructor<"PayloadRef(payload_id, logical_length_bytes=0, codec_id=..., inline_bytes=...)", &payload_new>()
        .getter<"payload_id", &member<&PayloadRefV::value, &R::payload_id>>()
        .getter<"logical_length_bytes", &member<&PayloadRefV::value, &R::logical_length_bytes>>()
        .getter<"codec_id", &member<&PayloadRefV::value, &R::codec_id>>()
        .getter<"inline_bytes", &payload_inline>();
}

template <>
void describe<TaintMarkV>(ClassBuilder<TaintMarkV>& b) {
    // domain is passed as an enum object, value_id and origin_id as non-empty strings.
    b.constructor<"TaintMark(domain, value_id, origin_id)", &taint_new>()
        .getter<"domain", &taint_domain>()
        .getter<"value_id", &member<&TaintMarkV::value, &core::TaintMark::value_id>>()
        .getter<"origin_id", &member<&TaintMarkV::value, &core::TaintMark::origin_id>>();
}

template <>
void describe<ScheduleGuardV>(ClassBuilder<ScheduleGuardV>& b) {
    // The table gives no constructor, so the two static methods build a guard. expires_at_epoch is
    // its only getter.
    b.getter<"expires_at_epoch", &member<&ScheduleGuardV::value, &core::ScheduleGuard::expires_at_epoch>>()
        .static_method<"not_before_epoch(epoch)", &guard_not_before_epoch>()
        .static_method<"wait_for_ack(route)", &guard_wait_for_ack>();
}

}  // namespace velmora::py
