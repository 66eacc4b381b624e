// The stream processor's writes and reads on its shared store.
#include "streams/sql/processor.hpp"

#include <utility>

#include "streams/sql/batch.hpp"

namespace velmora::streams {
namespace {

RowPlan plan_row(std::uint64_t sequence, const SharedMessage& shared, std::optional<std::int64_t> event_time,
                 const std::optional<std::string>& key) {
    const PubSubMessage& message = *shared;
    RowPlan row;
    row.source = shared;
    row.topic = message.topic;
    row.offset = message.offset;
    row.process_sequence = sequence;
    row.event_time = event_time.value_or(static_cast<std::int64_t>(row.process_sequence));
    if (key) row.key = std::string_view(*key);
    row.payload = message.payload;
    return row;
}

}  // namespace

Result<DataStreamRecord> ingest(const SharedStore& store, const SharedMessage& message,
                                 std::optional<std::int64_t> event_time, std::optional<std::string> key) {
    return store->with([&](StreamSqlStore& s) -> Result<DataStreamRecord> {
        BatchWriter writer(s, false);
        RowPlan row = plan_row(s.take_sequence(), message, event_time, key);
        if (auto written = writer.finish(writer.write(row), [&](std::size_t) { return row; }); !written)
            return std::move(written).error();
        return record_of(row);
    });
}

Result<std::vector<DataStreamRecord>> ingest_many(const SharedStore& store,
                                                   const std::vector<SharedMessage>& messages) {
    return store->with([&](StreamSqlStore& s) -> Result<std::vector<DataStreamRecord>> {
        std::vector<DataStreamRecord> records;
        records.reserve(messages.size());
        BatchWriter writer(s, messages.size() > 1);
        base::Status outcome = Done{};
        std::uint64_t first_sequence = 0;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const std::uint64_t sequence = s.take_sequence();
            if (i == 0) first_sequence = sequence;
            RowPlan row = plan_row(sequence, messages[i], std::nullopt, std::nullopt);
            outcome = writer.write(row);
            if (!outcome) break;
            records.push_back(record_of(row));
        }
        auto row_at = [&](std::size_t i) {
            return plan_row(first_sequence + i, messages[i], std::nullopt, std::nullopt);
        };
        if (auto written = writer.finish(std::move(outcome), row_at); !written) return std::move(written).error();
        return records;
    });
}

Result<std::optional<DataStreamRecord>> latest(const SharedStore& store, std::string_view topic) {
    return store->with([&](StreamSqlStore& s) { return s.latest(topic); });
}

}  // namespace velmora::streams
