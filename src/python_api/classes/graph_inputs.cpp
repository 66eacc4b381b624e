// The bodies and class tables of WriteBinding, MailboxDescriptor and ControlLoop, the records a graph takes in.
#include "python_api/classes/graph_inputs.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python_api/classes/routes.hpp"
#include "python_api/frame/validators.hpp"

namespace velmora::py {
namespace {

using RouteArg = Ref<RouteRefV>;

// A route taken out of a sequence item: the item's route key is shared at once, so nothing refers to the item
// after its conversion.
struct RouteValue {
    core::Route route;
    static PyResult<RouteValue> from_py(PyObject* o) {
        VM_TRY(RouteArg r, RouteArg::from_py(o));
        return RouteValue{r->route};
    }
};

// --- WriteBinding ---

PyResult<WriteBindingV> binding_new(RouteArg request, RouteArg desired, RouteArg reported, RouteArg effective,
                                    std::optional<RouteArg> ack) {
    // The variant is checked before the engine's own validation, so a request route of the wrong
    // variant always gets this message rather than whatever validate_write_binding would report.
    if (request->route->variant() != core::variant::Request)
        return PythonError::value_error("request route must use Variant.Request");
    // A missing ack is stored as a null route, which binding_ack turns back into None.
    core::WriteBinding b{request->route, desired->route, reported->route, effective->route,
                         ack ? (*ack)->route : nullptr};
    // The remaining rules belong to the engine: any failure it returns is lifted into a Python
    // exception, and no WriteBinding object is made.
    VM_CHECK(lift(core::validate_write_binding(b)));
    return WriteBindingV{std::move(b)};
}

// Each getter wraps the stored route in a new RouteRefV, so repeated reads give equal routes in
// distinct objects.
RouteRefV binding_request(const WriteBindingV& b) { return RouteRefV{b.value.request}; }
RouteRefV binding_desired(const WriteBindingV& b) { return RouteRefV{b.value.desired}; }
RouteRefV binding_reported(const WriteBindingV& b) { return RouteRefV{b.value.reported}; }
RouteRefV binding_effective(const WriteBindingV& b) { return RouteRefV{b.value.effective}; }
std::optional<RouteRefV> binding_ack(const WriteBindingV& b) {
    // A null ack route means none was given, and it reads back as None.
    if (!b.value.ack) return std::nullopt;
    return RouteRefV{b.value.ack};
}

// --- MailboxDescriptor ---

// A capacity: an integer from 1 to 2**64-1, not a bool. Its own checks run before any option is looked at.
struct CapacityArg {
    std::uint64_t value;
    static PyResult<CapacityArg> from_py(PyObject* o) {
        // bool is a subclass of int in Python, so without this check True could pass as capacity
        // 1.
        if (PyBool_Check(o)) return PythonError::type_error("capacity must be an integer, not bool");
        VM_TRY(std::uint64_t v, extract_u64(o));
        // extract_u64 holds the value to 64 bits, so zero is the only value left to refuse, which
        // gives the range 1 to 2**64-1.
        if (v == 0) return PythonError::value_error("capacity must be greater than zero");
        return CapacityArg{v};
    }
};

// Maps an option's text to its index in the table: with texts {"a", "b"}, "b" gives 1, and "c"
// gives the unsupported_option_error that names the option and its allowed texts. The index is
// cast to uint8_t, so a table must stay within 256 entries.
template <std::size_t N>
PyResult<std::uint8_t> option_code(std::string_view option, const Omit<std::string>& given,
                                   const std::array<std::string_view, N>& texts) {
    // An omitted option takes code 0, the table's first entry.
    if (!given) return std::uint8_t{0};
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == *given) return static_cast<std::uint8_t>(i);
    return unsupported_option_error(option, *given, texts);
}

// Starts from the defaults of MailboxSettings, and an omitted capacity keeps the default capacity.
// The three options are checked in order, and the first bad one is the error raised.
PyResult<MailboxDescriptorV> descriptor_new(Omit<CapacityArg> capacity, Omit<std::string> delivery_mode,
                                            Omit<std::string> ordering_policy, Omit<std::string> overflow_policy) {
    core::MailboxSettings s;
    if (capacity) s.capacity = capacity->value;
    VM_TRY(s.delivery_mode, option_code("delivery_mode", delivery_mode, core::kDeliveryModeTexts));
    VM_TRY(s.ordering_policy, option_code("ordering_policy", ordering_policy, core::kOrderingPolicyTexts));
    VM_TRY(s.overflow_policy, option_code("overflow_policy", overflow_policy, core::kOverflowPolicyTexts));
    return MailboxDescriptorV{s};
}

// These getters reverse option_code: the stored code indexes the same table, so every value made
// here reads back in range, as the matched text or the first entry for an omitted option.
std::string_view descriptor_delivery_mode(const MailboxDescriptorV& d) {
    return core::kDeliveryModeTexts[d.value.delivery_mode];
}
std::string_view descriptor_ordering_policy(const MailboxDescriptorV& d) {
    return core::kOrderingPolicyTexts[d.value.ordering_policy];
}
std::string_view descriptor_overflow_policy(const MailboxDescriptorV& d) {
    return core::kOverflowPolicyTexts[d.value.overflow_policy];
}

// --- ControlLoop ---

PyResult<ControlLoopV> loop_new(std::string name, std::vector<RouteValue> read_routes, RouteArg write_request) {
    // An empty name is refused before anything is built.
    VM_CHECK(require_non_empty_string("control loop name", name));
    core::ControlLoop loop;
    loop.name = std::move(name);
    loop.read_routes.reserve(read_routes.size());
    // The converted routes are moved out of the argument vector, which is not used again.
    for (RouteValue& r : read_routes) loop.read_routes.push_back(std::move(r.route));
    loop.write_request = write_request->route;
    return ControlLoopV{std::move(loop)};
}

}  // namespace

template <>
void describe<WriteBindingV>(ClassBuilder<WriteBindingV>& b) {
    b.constructor<"WriteBinding(request, desired, reported, effective, ack=None)", &binding_new>()
        .getter<"request", &binding_request>()
        .getter<"desired", &binding_desired>()
        .getter<"reported", &binding_reported>()
        .getter<"effective", &binding_effective>()
        .getter<"ack", &binding_ack>();
}

template <>
void describe<MailboxDescriptorV>(ClassBuilder<MailboxDescriptorV>& b) {
    b.constructor<"MailboxDescriptor(capacity=128, delivery_mode=..., ordering_policy=..., overflow_policy=...)",
                  &descriptor_new>()
        .getter<"capacity", &member<&MailboxDescriptorV::value, &core::MailboxSettings::capacity>>()
        .getter<"delivery_mode", &descriptor_delivery_mode>()
        .getter<"ordering_policy", &descriptor_ordering_policy>()
        .getter<"overflow_policy", &descriptor_overflow_policy>();
}

template <>
void describe<ControlLoopV>(ClassBuilder<ControlLoopV>& b) {
    // Only the name and the epoch are exposed, while the read routes and the write request are
    // held with no getter.
    b.constructor<"ControlLoop(name, read_routes, write_request)", &loop_new>()
        .getter<"name", &member<&ControlLoopV::value, &core::ControlLoop::name>>()
        .getter<"epoch", &member<&ControlLoopV::value, &core::ControlLoop::epoch>>();
}

}  // namespace velmora::py
