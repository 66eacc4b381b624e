// Python classes: ArchitecturePad, ArchitectureRelay, ArchitectureVia, ArchitectureRegulator, ArchitectureGround, ArchitectureProbe, ArchitectureCapacitor, ArchitectureResistor.
#pragma once

#include "python_api/frame/class.hpp"

namespace velmora::py {

struct ArchitecturePadV {
    static constexpr const char* py_name = "ArchitecturePad";
};
struct ArchitectureRelayV {
    static constexpr const char* py_name = "ArchitectureRelay";
};
struct ArchitectureViaV {
    static constexpr const char* py_name = "ArchitectureVia";
};
struct ArchitectureRegulatorV {
    static constexpr const char* py_name = "ArchitectureRegulator";
};
struct ArchitectureGroundV {
    static constexpr const char* py_name = "ArchitectureGround";
};
struct ArchitectureProbeV {
    static constexpr const char* py_name = "ArchitectureProbe";
};
struct ArchitectureCapacitorV {
    static constexpr const char* py_name = "ArchitectureCapacitor";
};
struct ArchitectureResistorV {
    static constexpr const char* py_name = "ArchitectureResistor";
};

template <>
void describe<ArchitecturePadV>(ClassBuilder<ArchitecturePadV>& b);
template <>
void describe<ArchitectureRelayV>(ClassBuilder<ArchitectureRelayV>& b);
template <>
void describe<ArchitectureViaV>(ClassBuilder<ArchitectureViaV>& b);
template <>
void describe<ArchitectureRegulatorV>(ClassBuilder<ArchitectureRegulatorV>& b);
template <>
void describe<ArchitectureGroundV>(ClassBuilder<ArchitectureGroundV>& b);
template <>
void describe<ArchitectureProbeV>(ClassBuilder<ArchitectureProbeV>& b);
template <>
void describe<ArchitectureCapacitorV>(ClassBuilder<ArchitectureCapacitorV>& b);
template <>
void describe<ArchitectureResistorV>(ClassBuilder<ArchitectureResistorV>& b);

}  // namespace velmora::py
