// The pub-sub runtime's engine: a broker whose every message is mirrored into an SQL board. Publishing goes
// into the runtime's own broker, records its instrumentation and keeps the message's board metadata (pad
// name, event time, key) aside; it touches no SQL. A board sync moves everything published since the last
// sync into the board's `stream_messages` table, projecting FlatBuffer fields into columns for pads with a
// registered table, and applies the store's retention.
//
// The runtime takes no lock of its own (its owner serialises every call); the store's mutex is held around
// each batch of SQL work. Metadata of a message that leaves the broker's ring before a sync is dropped with
// it, so a runtime that publishes without ever syncing keeps flat memory. Messages evicted before a sync never
// reach the board. A sync that fails at one message ends there, and the next sync starts just past it; a sync
// that fails before it attempted a message leaves the messages for the next one.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observability/observability.hpp"
#include "flatbuffer/reader.hpp"
#include "streams/pubsub_core.hpp"
#include "streams/sql/store.hpp"

namespace velmora::streams {

// One published message's board data; each part may be absent.
struct BoardMetadata {
    std::optional<std::string> pad_name;
    std::optional<std::int64_t> event_time;
    std::optional<std::string> key;
};

class PubSubRuntime {
public:
    // The runtime name must be non-blank, then the limit positive; the board subscription is the name
    // followed by ".stream_processor".
    static Result<PubSubRuntime> create(std::string_view name, std::uint64_t retained_messages);

    Result<PubSubDelivery> publish(std::string_view topic, std::string_view payload, BoardMetadata metadata);
    // Moves every message published since the last sync into the board; the records of the rows it wrote,
    // oldest first, when asked for. A failing message ends the sync with its error and is passed over: the
    // messages after it wait for the next sync. A sync reads from the ring about what it stores, however
    // long the backlog behind a failing message.
    Result<std::vector<DataStreamRecord>> sync_board(bool keep_records);
    // Syncs, then reads the topic's latest row.
    Result<std::optional<DataStreamRecord>> latest(std::string_view topic);
    // Adds a column per field (refusing names of the base columns before any change) and registers the table
    // under the pad name, replacing an earlier one.
    base::Status register_pad(std::string_view pad_name, const flatbuffer::Table& table);

    const SharedStore& store() const noexcept { return store_; }
    const observability::ObservabilityCore& observability() const noexcept { return observability_; }
    std::size_t pending_count() const noexcept { return pending_.size(); }
    // Messages the board syncs have read from the ring, those read again after a failed sync included: what
    // catching up costs beyond the rows it stores.
    std::uint64_t board_reads() const noexcept { return board_reads_; }

private:
    PubSubRuntime(PubSubCore pubsub, observability::ObservabilityCore observability, std::string board_subscription,
                  SharedStore store)
        : pubsub_(std::move(pubsub)),
          observability_(std::move(observability)),
          board_subscription_(std::move(board_subscription)),
          store_(std::move(store)) {}

    // Stores one batch of polled messages, appending their records when asked, and moves the board's cursor
    // back to the first message the batch did not take.
    base::Status store_batch(const std::vector<SharedMessage>& messages, bool keep_records,
                             std::vector<DataStreamRecord>& records);

    struct Pending {
        std::uint64_t offset;
        BoardMetadata metadata;
    };

    PubSubCore pubsub_;
    observability::ObservabilityCore observability_;
    std::string board_subscription_;
    SharedStore store_;
    // The metadata of published messages not yet synced, by rising offset; only messages still in the ring.
    std::deque<Pending> pending_;
    std::map<std::string, flatbuffer::Table, std::less<>> pads_;
    std::uint64_t board_reads_ = 0;
};

}  // namespace velmora::streams
