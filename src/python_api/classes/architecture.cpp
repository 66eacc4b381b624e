#include "python_api/classes/architecture.hpp"

namespace velmora::py {

template <>
void describe<ArchitecturePadV>(ClassBuilder<ArchitecturePadV>& b) {
    b.unbuilt_constructor<"ArchitecturePad(name, topic, direction=...)">();
}

template <>
void describe<ArchitectureRelayV>(ClassBuilder<ArchitectureRelayV>& b) {
    b.unbuilt_constructor<"ArchitectureRelay(name, source, target)">();
}

template <>
void describe<ArchitectureViaV>(ClassBuilder<ArchitectureViaV>& b) {
    b.unbuilt_constructor<"ArchitectureVia(name, source, target, boundary)">();
}

template <>
void describe<ArchitectureRegulatorV>(ClassBuilder<ArchitectureRegulatorV>& b) {
    b.unbuilt_constructor<"ArchitectureRegulator(name, policy, limit=None)">();
}

template <>
void describe<ArchitectureGroundV>(ClassBuilder<ArchitectureGroundV>& b) {
    b.unbuilt_constructor<"ArchitectureGround(name, reason)">();
}

template <>
void describe<ArchitectureProbeV>(ClassBuilder<ArchitectureProbeV>& b) {
    b.unbuilt_constructor<"ArchitectureProbe(name, target)">();
}

template <>
void describe<ArchitectureCapacitorV>(ClassBuilder<ArchitectureCapacitorV>& b) {
    b.unbuilt_constructor<"ArchitectureCapacitor(name, source, target, capacity=1, location=None)">();
}

template <>
void describe<ArchitectureResistorV>(ClassBuilder<ArchitectureResistorV>& b) {
    b.unbuilt_constructor<"ArchitectureResistor(name, boundary, policy, limit=None)">();
}

}  // namespace velmora::py
