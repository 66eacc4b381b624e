// Python classes: ArchitecturePad, ArchitectureRelay, ArchitectureVia, ArchitectureRegulator, ArchitectureGround, ArchitectureProbe, ArchitectureCapacitor, ArchitectureResistor.
// Plain immutable values; no operation of the system takes or returns them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "python_api/frame/class.hpp"

namespace velmora::py {

// Each struct holds only strings and optional counts; py_name is the class name shown on the
// Python side, read the same way as the py_name of the other value types.
struct ArchitecturePadV {
    static constexpr const char* py_name = "ArchitecturePad";
    std::string name;
    std::string topic;
    std::string direction;
};
struct ArchitectureRelayV {
    static constexpr const char* py_name = "ArchitectureRelay";
    std::string name;
    std::string source;
    std::string target;
};
struct ArchitectureViaV {
    static constexpr const char* py_name = "ArchitectureVia";
    std::string name;
    std::string source;
    std::string target;
    std::string boundary;
};
struct ArchitectureRegulatorV {
    static constexpr const char* py_name = "ArchitectureRegulator";
    std::string name;
    std::string policy;
    // Optional, so a limit that was never set stays distinct from a limit of 0.
    std::optional<std::uint64_t> limit;
};
struct ArchitectureGroundV {
    static constexpr const char* py_name = "ArchitectureGround";
    std::string name;
    std::string reason;
};
struct ArchitectureProbeV {
    static constexpr const char* py_name = "ArchitectureProbe";
    std::string name;
    std::string target;
};
struct ArchitectureCapacitorV {
    static constexpr const char* py_name = "ArchitectureCapacitor";
    std::string name;
    std::string source;
    std::string target;
    // A default-constructed capacitor has capacity 1, not 0, and the unsigned type rules out
    // negative values.
    std::uint64_t capacity = 1;
    // Empty when no location was given, which is a different state from a present but empty
    // string.
    std::optional<std::string> location;
};
struct ArchitectureResistorV {
    static constexpr const char* py_name = "ArchitectureResistor";
    std::string name;
    std::string boundary;
    std::string policy;
    // Same shape as the regulator's limit: an empty optional means not given, which differs from
    // 0.
    std::optional<std::uint64_t> limit;
};

// These are only declarations of the per-class specializations; each body fills the Python class
// table for its value type through the builder.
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
