// Python classes: VelmoraLock, VelmoraLockLease.
#pragma once

#include "lock/named_lock.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

// Wraps one lock::NamedLock, built from a name by either the constructor or for_resource; take()
// hands out leases from it.
struct VelmoraLockV {
    static constexpr const char* py_name = "VelmoraLock";
    static constexpr bool stateful = true;
    lock::NamedLock lock;
};
// Holds the lease that take() returned; release() and __exit__ both call release_hold on it.
struct VelmoraLockLeaseV {
    static constexpr const char* py_name = "VelmoraLockLease";
    static constexpr bool stateful = true;
    lock::Lease lease;
};

template <>
void describe<VelmoraLockV>(ClassBuilder<VelmoraLockV>& b);
template <>
void describe<VelmoraLockLeaseV>(ClassBuilder<VelmoraLockLeaseV>& b);

}  // namespace velmora::py
