// Python classes: Plane, Layer, Variant, ProducerKind, TaintDomain. Each instance carries one member code.
#pragma once
#include <cstdint>

#include "core/enums.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

// An enumeration class: its Python name, its member table (attribute and value text per code) and whether it
// has a repr of its own.
template <Lit Name, const auto& Members, bool HasRepr>
struct EnumValue {
    static constexpr const char* py_name = Name.chars;
    static constexpr const auto& members = Members;
    static constexpr bool has_repr = HasRepr;
    std::uint8_t code = 0;
};

using PlaneV = EnumValue<"Plane", core::kPlaneMembers, true>;
using LayerV = EnumValue<"Layer", core::kLayerMembers, true>;
using VariantV = EnumValue<"Variant", core::kVariantMembers, true>;
using ProducerKindV = EnumValue<"ProducerKind", core::kProducerKindMembers, true>;
using TaintDomainV = EnumValue<"TaintDomain", core::kTaintDomainMembers, false>;  // the default repr

template <>
void describe<PlaneV>(ClassBuilder<PlaneV>& b);
template <>
void describe<LayerV>(ClassBuilder<LayerV>& b);
template <>
void describe<VariantV>(ClassBuilder<VariantV>& b);
template <>
void describe<ProducerKindV>(ClassBuilder<ProducerKindV>& b);
template <>
void describe<TaintDomainV>(ClassBuilder<TaintDomainV>& b);

}  // namespace velmora::py
