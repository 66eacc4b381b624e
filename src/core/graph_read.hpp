// The records the graph's read side answers with. The read operations themselves are `GraphCore` members
// (defined in graph_read.cpp): they only read the core, register nothing, write no audit entry and leave the
// payload store alone, and every list they return is sorted explicitly, texts bytewise on their UTF-8 bytes,
// so no answer depends on the order of a hashed map.
//
// Records name their route by its shared immutable key rather than by a copied display text: the key carries
// the display text, so converting a record reads it from there, after the graph's lock is given back.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/route.hpp"

namespace velmora::core {

// What a route retains: its latest sequence number, its history length, how many of its payloads the store
// still holds, and the history cap its retention policy gives (the cap, not the policy's limit field).
struct RetentionSnapshot {
    Route route;
    std::optional<std::uint64_t> latest_seq_source;
    std::uint64_t metadata_event_count = 0;  // the latest sequence number, 0 without a latest envelope
    std::uint64_t replay_count = 0;
    std::uint64_t payload_count = 0;
    std::uint64_t lineage_count = 0;
    std::uint64_t trace_index_count = 0;
    std::uint64_t causality_index_count = 0;
    std::uint64_t correlation_index_count = 0;
    std::optional<std::uint64_t> history_limit;
};

// How much a route can take: the figures of the first mailbox (in name order) that reads or delivers on the
// route, or, without one, unlimited credit and the history length as the deepest queue.
struct CreditSnapshot {
    Route route;
    std::string_view credit_class;  // one of the descriptor's constant texts
    std::uint64_t available = 0;
    std::uint64_t blocked_senders = 0;
    std::uint64_t dropped_messages = 0;
    std::uint64_t largest_queue_depth = 0;
};

// One connection, as its two routes.
struct TopologyEdge {
    Route source;
    Route sink;
};

}  // namespace velmora::core
