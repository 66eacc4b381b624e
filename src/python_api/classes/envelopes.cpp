// The bodies and class tables of ClosedEnvelope, OpenedEnvelope.
#include "python_api/classes/envelopes.hpp"

#include "python_api/classes/refs.hpp"
#include "python_api/classes/routes.hpp"

namespace velmora::py {
namespace {

// A taint-mark argument, copied out of its object while the sequence is read.
struct TaintMarkArg {
    core::TaintMark mark;
    // VM_TRY returns the error from Ref<TaintMarkV> when o is not a TaintMark; otherwise the mark
    // is copied from the object's value.
    static PyResult<TaintMarkArg> from_py(PyObject* o) {
        VM_TRY(Ref<TaintMarkV> ref, Ref<TaintMarkV>::from_py(o));
        return TaintMarkArg{ref->value};
    }
};

// --- ClosedEnvelope ---

RouteRefV envelope_route(const ClosedEnvelopeV& e) { return RouteRefV{e.envelope->route}; }
ProducerRefV envelope_producer(const ClosedEnvelopeV& e) { return ProducerRefV{e.envelope->producer}; }
// The emitter is copied into a new std::string on each read of this getter.
RuntimeRefV envelope_emitter(const ClosedEnvelopeV& e) { return RuntimeRefV{{std::string(e.envelope->emitter)}}; }
std::uint64_t envelope_seq_source(const ClosedEnvelopeV& e) { return e.envelope->seq_source; }
// Passes on the envelope's own optional, so an envelope without a control epoch gives an empty
// value.
std::optional<std::uint64_t> envelope_control_epoch(const ClosedEnvelopeV& e) { return e.envelope->control_epoch(); }

PyResult<PyRef> envelope_taints(const ClosedEnvelopeV& e) {
    // Every read builds a new list, with a new TaintMark object for each mark.
    return new_object_list<TaintMarkV>(e.envelope->taints, [](const core::TaintMark& t) { return TaintMarkV{t}; });
}

PyResult<PyRef> envelope_guards(const ClosedEnvelopeV& e) {
    return new_object_list<ScheduleGuardV>(e.envelope->guards(),
                                           [](const core::ScheduleGuard& g) { return ScheduleGuardV{g}; });
}

PayloadRefV envelope_payload_ref(const ClosedEnvelopeV& e) { return PayloadRefV{e.envelope->payload_ref()}; }
std::string envelope_payload_id(const ClosedEnvelopeV& e) { return e.envelope->payload_id(); }
BytesView envelope_inline_payload(const ClosedEnvelopeV& e) { return BytesView{e.envelope->inline_bytes()}; }
// Tests only whether the inline bytes are non-empty, so a zero-length inline payload reads as
// False.
bool envelope_has_inline_payload(const ClosedEnvelopeV& e) { return !e.envelope->inline_bytes().empty(); }

// Calling close on a closed envelope returns a new ClosedEnvelope around the same envelope record.
ClosedEnvelopeV envelope_close(const ClosedEnvelopeV& e) { return ClosedEnvelopeV{e.envelope}; }

// The marks are moved out of the argument vector, which is taken by value, into a TaintList;
// core::with_taints builds the returned envelope from *e.envelope and that list.
ClosedEnvelopeV envelope_with_taints(const ClosedEnvelopeV& e, std::vector<TaintMarkArg> taints) {
    std::vector<core::TaintMark> marks;
    marks.reserve(taints.size());
    for (auto& t : taints) marks.push_back(std::move(t.mark));
    return ClosedEnvelopeV{core::with_taints(*e.envelope, core::TaintList(std::move(marks)))};
}

// --- OpenedEnvelope ---

ClosedEnvelopeV opened_closed(const OpenedEnvelopeV& o) { return ClosedEnvelopeV{o.closed}; }
BytesView opened_payload(const OpenedEnvelopeV& o) { return BytesView{o.payload.view()}; }

}  // namespace

// Objects are made in the order of the span, one ClosedEnvelope per Envelope.
PyResult<PyRef> envelope_list(std::span<const core::Envelope> envelopes) {
    return new_object_list<ClosedEnvelopeV>(envelopes, [](const core::Envelope& e) { return ClosedEnvelopeV{e}; });
}

template <>
void describe<ClosedEnvelopeV>(ClassBuilder<ClosedEnvelopeV>& b) {
    // Each getter maps one Python attribute to one accessor above; with_taints takes a single
    // argument, taints, a sequence of TaintMark objects.
    b.getter<"route", &envelope_route>()
        .getter<"producer", &envelope_producer>()
        .getter<"emitter", &envelope_emitter>()
        .getter<"seq_source", &envelope_seq_source>()
        .getter<"control_epoch", &envelope_control_epoch>()
        .getter<"taints", &envelope_taints>()
        .getter<"guards", &envelope_guards>()
        .getter<"payload_ref", &envelope_payload_ref>()
        .getter<"payload_id", &envelope_payload_id>()
        .getter<"has_inline_payload", &envelope_has_inline_payload>()
        .getter<"inline_payload", &envelope_inline_payload>()
        .method<"with_taints($self, taints)", &envelope_with_taints>()
        .method_noargs<"close", &envelope_close>();
}

template <>
void describe<OpenedEnvelopeV>(ClassBuilder<OpenedEnvelopeV>& b) {
    // On an opened envelope, close and the closed getter run the same function, which returns a
    // ClosedEnvelope that carries no payload.
    b.getter<"closed", &opened_closed>().getter<"payload", &opened_payload>().method_noargs<"close", &opened_closed>();
}

}  // namespace velmora::py
