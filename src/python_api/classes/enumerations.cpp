// The bodies and class tables of Plane, Layer, Variant, ProducerKind, TaintDomain.
#include "python_api/classes/enumerations.hpp"

#include <cctype>
#include <string>

namespace velmora::py {
namespace {

template <class E>
std::string_view enum_value(const E& e) {
    return E::members[e.code].value;
}

// "Plane.WRITE": the class name and the upper-cased value text.
template <class E>
std::string enum_repr(const E& e) {
    std::string out = E::py_name;
    out += '.';
    for (char c : E::members[e.code].value) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Equality with members of the same class only; ordering is left to the interpreter, which refuses it.
template <class E>
PyResult<PyRef> enum_compare(const E& e, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return PyRef::borrow(Py_NotImplemented);
    Box<E>* o = instance_box<E>(other);
    if (!o) return PyRef::borrow(Py_NotImplemented);
    bool equal = o->value().code == e.code;
    return PyRef::borrow((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

template <class E>
void describe_enum(ClassBuilder<E>& b) {
    for (std::size_t code = 0; code < E::members.size(); ++code)
        b.attribute(E::members[code].attribute.data(), E{static_cast<std::uint8_t>(code)});
    b.template getter<"value", &enum_value<E>>();
    if constexpr (E::has_repr) b.template repr<&enum_repr<E>>();
    b.template compare<&enum_compare<E>>();
}

}  // namespace

template <>
void describe<PlaneV>(ClassBuilder<PlaneV>& b) { describe_enum(b); }
template <>
void describe<LayerV>(ClassBuilder<LayerV>& b) { describe_enum(b); }
template <>
void describe<VariantV>(ClassBuilder<VariantV>& b) { describe_enum(b); }
template <>
void describe<ProducerKindV>(ClassBuilder<ProducerKindV>& b) { describe_enum(b); }
template <>
void describe<TaintDomainV>(ClassBuilder<TaintDomainV>& b) { describe_enum(b); }

}  // namespace velmora::py
