// What the tests read of a pub-sub runtime beyond its public calls: how much board metadata it keeps, and how
// many messages its board syncs have read from the ring. Kept out of the runtime's header, which holds only
// what its users call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "streams/sql/pubsub_runtime.hpp"

namespace velmora::streams {

struct PubSubRuntimeTesting {
    // Board metadata entries of messages not yet synced.
    static std::size_t pending_count(const PubSubRuntime& rt) noexcept { return rt.pending_.size(); }
    // Messages read from the ring by board syncs, those read again after a failed sync included.
    static std::uint64_t board_reads(const PubSubRuntime& rt) noexcept { return rt.board_reads_; }
};

inline std::size_t pending_count(const PubSubRuntime& rt) noexcept { return PubSubRuntimeTesting::pending_count(rt); }
inline std::uint64_t board_reads(const PubSubRuntime& rt) noexcept { return PubSubRuntimeTesting::board_reads(rt); }

}  // namespace velmora::streams
