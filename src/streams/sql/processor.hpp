// The stream processor's engine: messages the caller hands in are written as rows of a shared store, one at a
// time or as a batch under one acquisition of the store's mutex, and a topic's latest row is read back.
// No pad name is ever written here; the rows' event time defaults to their process_sequence.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "streams/pubsub_core.hpp"
#include "streams/sql/store.hpp"

namespace velmora::streams {

Result<DataStreamRecord> ingest(const SharedStore& store, const SharedMessage& message,
                                 std::optional<std::int64_t> event_time, std::optional<std::string> key);

// Writes the messages in order; the first failure ends the batch, the rows before it stay.
Result<std::vector<DataStreamRecord>> ingest_many(const SharedStore& store,
                                                   const std::vector<SharedMessage>& messages);

Result<std::optional<DataStreamRecord>> latest(const SharedStore& store, std::string_view topic);

}  // namespace velmora::streams
