// The pub-sub runtime's engine: a broker whose every message is mirrored into an SQL board. Publishing goes
// into the runtime's own broker, records its instrumentation and keeps the message's board metadata (pad
// name, event time, key) aside; it touches no SQL. A board sync moves everything published since the last
// sync into the board's `stream_messages` table, projecting FlatBuffer fields into columns for pads with a
// registered table, and applies the store's retention.
//
// The runtime takes no lock of its own (its owner serialises every call); the store's mutex is held around
// each batch of SQL work. Metadata of a message that leaves the broker's ring before a sync is dropped with
// it, so a runtime that publishes without ever syncing keeps flat memory. Messages evicted before a sync never
// reach the board.
//
// A publish is one whole change (`base::change_whole_unlocked`): the ring's record, the room for the metadata
// and the three instrumentation records are all made ready before any of them is added. A sync moves the
// board's cursor only over the messages it stored (a batch is committed before the cursor moves): a message
// that fails by its own fault (its data, a constraint, or a rollback that recurs when it is stored alone,
// in its own transaction) is passed over and the sync raises its error; any other failure (memory, the
// store, a failed commit) leaves the message and those after it queued for the next sync.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ring.hpp"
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
    // oldest first, when asked for. A message failing by its own fault ends the sync with its error and is
    // passed over; the messages after it wait for the next sync. A failure that takes the store's transaction
    // with it is the message's own only when it recurs with the message stored alone. A sync reads from the
    // ring about what it stores, however long the backlog behind a failing message. Running out of our own
    // memory raises std::bad_alloc with the cursor past the batches already stored only.
    Result<std::vector<DataStreamRecord>> sync_board(bool keep_records);
    // Syncs, then reads the topic's latest row.
    Result<std::optional<DataStreamRecord>> latest(std::string_view topic);
    // Adds a column per field (refusing names of the base columns before any change) and registers the table
    // under the pad name, replacing an earlier one. A field's own SQL error keeps the columns added before it
    // and registers nothing; a failure of the store adds none.
    base::Status register_pad(std::string_view pad_name, const flatbuffer::Table& table);

    const SharedStore& store() const noexcept { return store_; }
    const observability::ObservabilityCore& observability() const noexcept { return observability_; }

private:
    PubSubRuntime(PubSubCore pubsub, observability::ObservabilityCore observability, std::string board_subscription,
                  SharedStore store)
        : pubsub_(std::move(pubsub)),
          observability_(std::move(observability)),
          board_subscription_(std::move(board_subscription)),
          store_(std::move(store)) {}

    // Stores one batch of peeked messages, appending their records when asked, and moves the board's cursor
    // past the messages the batch took.
    base::Status store_batch(PubSubCore::PollTake& take, bool keep_records, std::vector<DataStreamRecord>& records);

    struct Pending {
        std::uint64_t offset = 0;
        BoardMetadata metadata;
    };
    // A publish made ready: the broker's message, the instrumentation, the room for the metadata.
    struct PreparedPublish {
        PubSubCore::PreparedPublish message;
        observability::ObservabilityCore::PreparedPublish instrumentation;
        base::Ring<Pending>::Room room;
    };
    base::Status prepare_publish(std::string_view topic, std::string_view payload, PreparedPublish& into) const;
    void commit_publish(PreparedPublish& prepared, BoardMetadata& metadata) noexcept;
    // The metadata of a message, or none.
    const BoardMetadata* metadata_of(std::uint64_t offset) const noexcept;

    PubSubCore pubsub_;
    observability::ObservabilityCore observability_;
    std::string board_subscription_;
    SharedStore store_;
    // The metadata of published messages not yet synced, one per offset, rising; only messages still in the
    // ring.
    base::Ring<Pending> pending_;
    using Pads = std::map<std::string, flatbuffer::Table, std::less<>>;
    Pads pads_;
    // Messages the board syncs have read from the ring, those read again after a failed sync included: what
    // catching up costs beyond the rows it stores.
    std::uint64_t board_reads_ = 0;

    friend struct PubSubRuntimeTesting;  // tests/cpp/stream_sql/pubsub_runtime_testing.hpp
};

}  // namespace velmora::streams
