#include "python_api/classes/lock.hpp"

namespace velmora::py {

template <>
void describe<VelmoraLockV>(ClassBuilder<VelmoraLockV>& b) {
    b.unbuilt_constructor<"VelmoraLock(name)">();
}

template <>
void describe<VelmoraLockLeaseV>(ClassBuilder<VelmoraLockLeaseV>& b) {
    (void)b;
}

}  // namespace velmora::py
