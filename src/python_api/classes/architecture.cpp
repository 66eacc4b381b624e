// The bodies and class tables of ArchitecturePad, ArchitectureRelay, ArchitectureVia, ArchitectureRegulator,
// ArchitectureGround, ArchitectureProbe, ArchitectureCapacitor, ArchitectureResistor.
#include "python_api/classes/architecture.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "python_api/frame/validators.hpp"

namespace velmora::py {
namespace {

using TextFields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The non-blank checks of one element, in order; the first blank text is reported under its field name.
Status require_texts(TextFields checks) {
    // Checks stop at the first failure, so with several blank texts only the first one listed is
    // named.
    for (auto [name, value] : checks) VM_CHECK(require_non_empty_string(name, value));
    return Ok{};
}

// "Word(a=\"x\", b=\"y\")": the element's short word and its texts in quoted form.
std::string element_repr(std::string_view word, TextFields fields) {
    std::string out(word);
    out += '(';
    // The separator is empty before the first field and ", " after it, so no leading comma
    // appears; an empty field list gives "Word()".
    const char* separator = "";
    for (auto [name, value] : fields) {
        out += separator;
        out += name;
        out += '=';
        out += quoted(value);
        separator = ", ";
    }
    out += ')';
    return out;
}

// --- ArchitecturePad ---

PyResult<ArchitecturePadV> pad_new(std::string name, std::string topic, Def<std::string, Lit{"internal"}> direction) {
    // The texts are checked before the direction, so a blank name is reported even when the
    // direction is also wrong.
    VM_CHECK(require_texts({{"pad name", name}, {"pad topic", topic}}));
    const std::string& d = direction.value;
    // The comparison is exact, so "Input" or " input" is refused; an omitted direction arrives
    // here as "internal".
    if (d != "input" && d != "output" && d != "internal")
        return PythonError::value_error("pad direction must be 'input', 'output', or 'internal'");
    // d refers to direction.value, so the value is moved only here, after d's last use.
    return ArchitecturePadV{std::move(name), std::move(topic), std::move(direction.value)};
}

std::string pad_repr(const ArchitecturePadV& p) {
    return element_repr("Pad", {{"name", p.name}, {"topic", p.topic}, {"direction", p.direction}});
}

// Pads compare by value for equality only. Anything that is not a pad is left to the interpreter, which
// falls back to identity for == and != and refuses ordering with its own error.
PyResult<PyRef> pad_compare(const ArchitecturePadV& p, PyObject* other, int op) {
    Box<ArchitecturePadV>* box = instance_box<ArchitecturePadV>(other);
    // Returning NotImplemented rather than False lets the other operand's own comparison run
    // before the interpreter's fallback.
    if (!box) return PyRef::borrow(Py_NotImplemented);
    // Ordering two pads raises TypeError here instead of deferring, so pad < pad gives this
    // message, not the interpreter's.
    if (op != Py_EQ && op != Py_NE) return PythonError::type_error("pads only support equality comparison");
    const ArchitecturePadV& o = box->value();
    bool equal = p.name == o.name && p.topic == o.topic && p.direction == o.direction;
    // One test answers both operators: equal pads under != give true == false, which selects
    // Py_False.
    return PyRef::borrow((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

// --- Relay, Via, Ground, Probe ---

PyResult<ArchitectureRelayV> relay_new(std::string name, std::string source, std::string target) {
    // Relay, via, ground and probe name their fields bare ("name", "source"), whereas the pad and
    // the three elements below prefix the element word, as in "pad name".
    VM_CHECK(require_texts({{"name", name}, {"source", source}, {"target", target}}));
    return ArchitectureRelayV{std::move(name), std::move(source), std::move(target)};
}
std::string relay_repr(const ArchitectureRelayV& r) {
    return element_repr("Relay", {{"name", r.name}, {"source", r.source}, {"target", r.target}});
}

PyResult<ArchitectureViaV> via_new(std::string name, std::string source, std::string target, std::string boundary) {
    // The boundary is checked last, so a via that is blank in both source and boundary reports the
    // source.
    VM_CHECK(require_texts({{"name", name}, {"source", source}, {"target", target}, {"boundary", boundary}}));
    return ArchitectureViaV{std::move(name), std::move(source), std::move(target), std::move(boundary)};
}
std::string via_repr(const ArchitectureViaV& v) {
    return element_repr("Via", {{"name", v.name}, {"source", v.source}, {"target", v.target}, {"boundary", v.boundary}});
}

PyResult<ArchitectureGroundV> ground_new(std::string name, std::string reason) {
    VM_CHECK(require_texts({{"name", name}, {"reason", reason}}));
    return ArchitectureGroundV{std::move(name), std::move(reason)};
}
std::string ground_repr(const ArchitectureGroundV& g) {
    return element_repr("Ground", {{"name", g.name}, {"reason", g.reason}});
}

PyResult<ArchitectureProbeV> probe_new(std::string name, std::string target) {
    VM_CHECK(require_texts({{"name", name}, {"target", target}}));
    return ArchitectureProbeV{std::move(name), std::move(target)};
}
std::string probe_repr(const ArchitectureProbeV& p) {
    return element_repr("Probe", {{"name", p.name}, {"target", p.target}});
}

// --- Capacitor, Resistor, Regulator ---
// Capacities and limits take the plain integer conversion: a bool counts as 0 or 1, and a negative value is
// the conversion's OverflowError. An explicit None is refused for the capacity but means "no limit".

PyResult<ArchitectureCapacitorV> capacitor_new(std::string name, std::string source, std::string target,
                                               Def<std::uint64_t, 1> capacity, std::optional<std::string> location) {
    // The capacity defaults to 1 and is checked only after the three texts; location is checked
    // only when one is given, so None is stored as an empty optional.
    VM_CHECK(require_texts({{"capacitor name", name}, {"capacitor source", source}, {"capacitor target", target}}));
    VM_CHECK(require_positive("capacitor capacity", capacity.value));
    if (location) VM_CHECK(require_non_empty_string("capacitor location", *location));
    return ArchitectureCapacitorV{std::move(name), std::move(source), std::move(target), capacity.value,
                                  std::move(location)};
}

PyResult<ArchitectureResistorV> resistor_new(std::string name, std::string boundary, std::string policy,
                                             std::optional<std::uint64_t> limit) {
    VM_CHECK(require_texts({{"resistor name", name}, {"resistor boundary", boundary}, {"resistor policy", policy}}));
    // A limit is checked only when given; an absent limit is stored as an empty optional.
    if (limit) VM_CHECK(require_positive("resistor limit", *limit));
    return ArchitectureResistorV{std::move(name), std::move(boundary), std::move(policy), limit};
}

PyResult<ArchitectureRegulatorV> regulator_new(std::string name, std::string policy,
                                               std::optional<std::uint64_t> limit) {
    VM_CHECK(require_texts({{"regulator name", name}, {"regulator policy", policy}}));
    // The regulator has no boundary but otherwise runs the resistor's checks in the same order.
    if (limit) VM_CHECK(require_positive("regulator limit", *limit));
    return ArchitectureRegulatorV{std::move(name), std::move(policy), limit};
}

}  // namespace

template <>
void describe<ArchitecturePadV>(ClassBuilder<ArchitecturePadV>& b) {
    using V = ArchitecturePadV;
    // The text given to the constructor is its signature; direction=... covers the "internal"
    // default that pad_new takes from its Def parameter.
    b.constructor<"ArchitecturePad(name, topic, direction=...)", &pad_new>()
        .getter<"name", &member<&V::name>>()
        .getter<"topic", &member<&V::topic>>()
        .getter<"direction", &member<&V::direction>>()
        .repr<&pad_repr>()
        .compare<&pad_compare>();
}

template <>
void describe<ArchitectureRelayV>(ClassBuilder<ArchitectureRelayV>& b) {
    using V = ArchitectureRelayV;
    b.constructor<"ArchitectureRelay(name, source, target)", &relay_new>()
        .getter<"name", &member<&V::name>>()
        .getter<"source", &member<&V::source>>()
        .getter<"target", &member<&V::target>>()
        .repr<&relay_repr>();
}

template <>
void describe<ArchitectureViaV>(ClassBuilder<ArchitectureViaV>& b) {
    using V = ArchitectureViaV;
    b.constructor<"ArchitectureVia(name, source, target, boundary)", &via_new>()
        .getter<"name", &member<&V::name>>()
        .getter<"source", &member<&V::source>>()
        .getter<"target", &member<&V::target>>()
        .getter<"boundary", &member<&V::boundary>>()
        .repr<&via_repr>();
}

// Regulator, capacitor and resistor register no repr, unlike the five elements built on
// element_repr.
template <>
void describe<ArchitectureRegulatorV>(ClassBuilder<ArchitectureRegulatorV>& b) {
    using V = ArchitectureRegulatorV;
    b.constructor<"ArchitectureRegulator(name, policy, limit=None)", &regulator_new>()
        .getter<"name", &member<&V::name>>()
        .getter<"policy", &member<&V::policy>>()
        .getter<"limit", &member<&V::limit>>();
}

template <>
void describe<ArchitectureGroundV>(ClassBuilder<ArchitectureGroundV>& b) {
    using V = ArchitectureGroundV;
    b.constructor<"ArchitectureGround(name, reason)", &ground_new>()
        .getter<"name", &member<&V::name>>()
        .getter<"reason", &member<&V::reason>>()
        .repr<&ground_repr>();
}

template <>
void describe<ArchitectureProbeV>(ClassBuilder<ArchitectureProbeV>& b) {
    using V = ArchitectureProbeV;
    b.constructor<"ArchitectureProbe(name, target)", &probe_new>()
        .getter<"name", &member<&V::name>>()
        .getter<"target", &member<&V::target>>()
        .repr<&probe_repr>();
}

template <>
void describe<ArchitectureCapacitorV>(ClassBuilder<ArchitectureCapacitorV>& b) {
    using V = ArchitectureCapacitorV;
    // The defaults in this text, capacity=1 and location=None, match the Def<std::uint64_t, 1> and
    // optional parameters of capacitor_new.
    b.constructor<"ArchitectureCapacitor(name, source, target, capacity=1, location=None)", &capacitor_new>()
        .getter<"name", &member<&V::name>>()
        .getter<"source", &member<&V::source>>()
        .getter<"target", &member<&V::target>>()
        .getter<"capacity", &member<&V::capacity>>()
        .getter<"location", &member<&V::location>>();
}

template <>
void describe<ArchitectureResistorV>(ClassBuilder<ArchitectureResistorV>& b) {
    using V = ArchitectureResistorV;
    // The limit getter reads the optional member, which is empty when the constructor got None or
    // no limit.
    b.constructor<"ArchitectureResistor(name, boundary, policy, limit=None)", &resistor_new>()
        .getter<"name", &member<&V::name>>()
        .getter<"boundary", &member<&V::boundary>>()
        .getter<"policy", &member<&V::policy>>()
        .getter<"limit", &member<&V::limit>>();
}

}  // namespace velmora::py
