// Python classes: Plane, Layer, Variant, ProducerKind, TaintDomain. Each instance carries one member code.
#pragma once
#include <cstdint>

#include "core/enums.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

// Each value carries one member code, an index into its members table; the entry at that code
// supplies the attribute name on the class and the value text. Code 0 is the default, so a
// default-constructed value is the first member of the table.
struct PlaneV {
    static constexpr const char* py_name = "Plane";
    // A reference, not a copy, so every instance reads the single table in core.
    static constexpr const auto& members = core::kPlaneMembers;
    static constexpr bool has_repr = true;
    // A uint8_t code allows at most 256 members per class; describe_enum casts each table index to
    // this type.
    std::uint8_t code = 0;
};
struct LayerV {
    static constexpr const char* py_name = "Layer";
    static constexpr const auto& members = core::kLayerMembers;
    static constexpr bool has_repr = true;
    std::uint8_t code = 0;
};
struct VariantV {
    static constexpr const char* py_name = "Variant";
    static constexpr const auto& members = core::kVariantMembers;
    static constexpr bool has_repr = true;
    std::uint8_t code = 0;
};
struct ProducerKindV {
    static constexpr const char* py_name = "ProducerKind";
    static constexpr const auto& members = core::kProducerKindMembers;
    static constexpr bool has_repr = true;
    std::uint8_t code = 0;
};
struct TaintDomainV {
    static constexpr const char* py_name = "TaintDomain";
    static constexpr const auto& members = core::kTaintDomainMembers;
    static constexpr bool has_repr = false;  // instances show the interpreter's default repr
    std::uint8_t code = 0;
};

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
