// The stream processor's writes and reads on its shared store.
#include "streams/sql/processor.hpp"

#include <new>
#include <utility>

#include "streams/sql/batch.hpp"

namespace velmora::streams {
namespace {

// Builds the row for one message as views into the shared message's topic and payload and into the
// caller's key string, so `shared` and `key` must outlive the batch; no pad name or table is set,
// so no FlatBuffer field is projected for these rows.
RowPlan plan_row(std::uint64_t sequence, const SharedMessage& shared, std::optional<std::int64_t> event_time,
                 const std::optional<std::string>& key) {
    const PubSubMessage& message = *shared;
    RowPlan row;
    row.source = shared;
    row.topic = message.topic;
    row.offset = message.offset;
    row.process_sequence = sequence;
    // Without an event time the row takes its process sequence: a row given sequence 7 and no
    // event time gets event_time 7.
    row.event_time = event_time.value_or(static_cast<std::int64_t>(row.process_sequence));
    if (key) row.key = std::string_view(*key);
    row.payload = message.payload;
    return row;
}

}  // namespace

Result<DataStreamRecord> ingest(const SharedStore& store, const SharedMessage& message,
                                 std::optional<std::int64_t> event_time, std::optional<std::string> key) {
    std::vector<DataStreamRecord> records;
    // write_batch expects the capacity reserved in advance, so that appending the single record
    // does not allocate while the mutex is held.
    records.reserve(1);
    BatchOutcome outcome;
    // The batch runs under the store's mutex; `outcome` is only filled in when the lock was taken,
    // which is why `locked` is checked first.
    auto locked = store->with([&](StreamSqlStore& s) {
        outcome = write_batch(
            s, 1, [&](std::size_t, std::uint64_t sequence) { return plan_row(sequence, message, event_time, key); },
            &records);
    });
    if (!locked) return std::move(locked).error();
    // Raised only here, after `with` has returned and the mutex is free.
    if (outcome.out_of_memory) throw std::bad_alloc();
    if (!outcome.status) return std::move(outcome.status).error();
    // A successful one-row batch has appended exactly one record.
    return std::move(records.front());
}

Result<std::vector<DataStreamRecord>> ingest_many(const SharedStore& store,
                                                   const std::vector<SharedMessage>& messages) {
    std::vector<DataStreamRecord> records;
    records.reserve(messages.size());
    BatchOutcome outcome;
    auto locked = store->with([&](StreamSqlStore& s) {
        // An empty list writes nothing; `outcome` keeps its default success, and the caller gets
        // an empty vector.
        if (messages.empty()) return;
        outcome = write_batch(
            s, messages.size(),
            [&](std::size_t i, std::uint64_t sequence) {
                // Batch rows carry no key and no event time, so each row's event time is its
                // process sequence.
                return plan_row(sequence, messages[i], std::nullopt, std::nullopt);
            },
            &records);
    });
    if (!locked) return std::move(locked).error();
    if (outcome.out_of_memory) throw std::bad_alloc();
    // On an error the records of rows already committed are dropped here, although those rows stay
    // in the store.
    if (!outcome.status) return std::move(outcome.status).error();
    return records;
}

Result<std::optional<DataStreamRecord>> latest(const SharedStore& store, std::string_view topic) {
    return store->read([&](const StreamSqlStore& s) { return s.latest(topic); });
}

}  // namespace velmora::streams
