// What the tests read of an observability core beyond its public calls: the bucket bounds new points are
// sorted into. Kept out of the core's header, which holds only what its users call.
#pragma once
#include <vector>

#include "observability/observability.hpp"

namespace velmora::observability {

struct ObservabilityTesting {
    static const std::vector<double>& bucket_bounds(const ObservabilityCore& core) noexcept { return core.bounds_; }
};

inline const std::vector<double>& bucket_bounds(const ObservabilityCore& core) noexcept {
    return ObservabilityTesting::bucket_bounds(core);
}

}  // namespace velmora::observability
