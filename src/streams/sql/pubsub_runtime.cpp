// The pub-sub runtime: publish with instrumentation and board metadata, the board sync, pad registration.
#include "streams/sql/pubsub_runtime.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/text.hpp"
#include "streams/sql/batch.hpp"

namespace velmora::streams {

Result<PubSubRuntime> PubSubRuntime::create(std::string_view name, std::uint64_t retained_messages) {
    if (base::is_blank(name)) return Error::value("pubsub name must be a non-empty string");
    if (retained_messages == 0) return Error::value("retained_messages must be positive");
    PubSubCore pubsub(retained_messages);
    std::string board = std::string(name) + ".stream_processor";
    auto subscribed = pubsub.subscribe(std::string(kWildcardTopic), board, false);
    if (!subscribed) return std::move(subscribed).error();
    auto observability = observability::ObservabilityCore::create(retained_messages);
    if (!observability) return std::move(observability).error();
    auto store = open_shared_store(retained_messages);
    if (!store) return std::move(store).error();
    return PubSubRuntime(std::move(pubsub), std::move(observability).value(),
                         std::move(board), std::move(store).value());
}

Result<PubSubDelivery> PubSubRuntime::publish(std::string_view topic, std::string_view payload,
                                               BoardMetadata metadata) {
    auto published = pubsub_.publish(topic, payload);
    if (!published) return std::move(published).error();
    PubSubDelivery& delivery = published.value();
    // It cannot fail with the inputs it gets; if it did, the message would stay published.
    if (auto recorded = observability_.record_publish(topic, payload.size(), delivery.delivered_to->size());
        !recorded)
        return Error::runtime(std::move(recorded).error().message);
    pending_.push_back(Pending{delivery.offset, std::move(metadata)});
    // The ring holds the newest message_count() offsets; metadata of anything older can never be synced.
    const std::uint64_t oldest_retained = delivery.offset + 1 - pubsub_.message_count();
    while (pending_.front().offset < oldest_retained) pending_.pop_front();
    return std::move(delivery);
}

Result<std::vector<DataStreamRecord>> PubSubRuntime::sync_board(bool keep_records) {
    std::vector<DataStreamRecord> records;
    // The ring is read in steps that double from a small first one, each stored in its own batch: a sync that
    // stops at a failing message has read little past it, so catching up a backlog by syncing after each
    // failure does not read the rest of the backlog again every time; a sync that stores everything reads it
    // once, in a few batches (of at most 65 536 messages: a larger one would save nothing worth having).
    constexpr std::uint64_t kFirstStep = 32, kLastStep = std::uint64_t{1} << 16;
    for (std::uint64_t step = kFirstStep;; step = std::min(2 * step, kLastStep)) {
        auto polled = pubsub_.poll(board_subscription_, step);
        if (!polled) return std::move(polled).error();
        const std::vector<SharedMessage>& messages = polled.value();
        board_reads_ += messages.size();
        if (messages.empty()) break;
        if (auto stored = store_batch(messages, keep_records, records); !stored) return std::move(stored).error();
        if (messages.size() < step) break;
    }
    return records;
}

base::Status PubSubRuntime::store_batch(const std::vector<SharedMessage>& messages, bool keep_records,
                                        std::vector<DataStreamRecord>& records) {
    // The metadata stays in `pending_` (sorted by offset) while the batch runs, so rows can view it; the entries
    // of the messages the batch took leave afterwards: no later sync reads them again.
    auto metadata_of = [this](std::uint64_t offset) -> const BoardMetadata* {
        auto it = std::lower_bound(pending_.begin(), pending_.end(), offset,
                                   [](const Pending& p, std::uint64_t o) { return p.offset < o; });
        return it != pending_.end() && it->offset == offset ? &it->metadata : nullptr;
    };
    const BoardMetadata none;
    std::uint64_t first_sequence = 0;
    std::optional<std::size_t> failed_at;
    auto plan = [&](std::size_t i, std::uint64_t sequence) {
        const PubSubMessage& message = *messages[i];
        const BoardMetadata* found = metadata_of(message.offset);
        const BoardMetadata& meta = found ? *found : none;
        RowPlan row;
        row.process_sequence = sequence;
        row.event_time = meta.event_time.value_or(static_cast<std::int64_t>(sequence));
        if (meta.pad_name) {
            row.pad_name = std::string_view(*meta.pad_name);
            if (auto pad = pads_.find(*meta.pad_name); pad != pads_.end()) row.table = &pad->second;
        }
        row.topic = message.topic;
        row.offset = message.offset;
        if (meta.key) row.key = std::string_view(*meta.key);
        row.payload = message.payload;
        row.source = messages[i];
        return row;
    };
    auto synced = store_->with([&](StreamSqlStore& store) -> base::Status {
        BatchWriter writer(store, messages.size() > 1);
        // Opened before any message takes a sequence number: a batch that cannot start attempts none of them.
        if (auto begun = writer.begin(); !begun) return begun;
        if (keep_records) records.reserve(records.size() + messages.size());
        base::Status outcome = Done{};
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const std::uint64_t sequence = store.take_sequence();
            if (i == 0) first_sequence = sequence;
            RowPlan row = plan(i, sequence);
            outcome = writer.write(row);
            if (!outcome) break;
            if (keep_records) records.push_back(record_of(row));
        }
        base::Status finished =
            writer.finish(std::move(outcome), [&](std::size_t i) { return plan(i, first_sequence + i); });
        failed_at = writer.failed_row();
        return finished;
    });
    // The batch took the messages it stored and the one that failed, which is stored once, as far as its steps
    // went, and not tried again. The cursor goes back to the first message it did not take, so the next sync
    // starts there (with what the ring still holds), with the metadata of those messages. A batch that failed
    // with no failing message (its transaction could not start, the store is poisoned) took none.
    std::size_t taken = messages.size();
    if (!synced) taken = failed_at ? *failed_at + 1 : 0;
    if (taken < messages.size()) pubsub_.rewind(board_subscription_, messages[taken]->offset);
    if (taken > 0)
        while (!pending_.empty() && pending_.front().offset <= messages[taken - 1]->offset) pending_.pop_front();
    return synced;
}

Result<std::optional<DataStreamRecord>> PubSubRuntime::latest(std::string_view topic) {
    if (auto synced = sync_board(false); !synced) return std::move(synced).error();
    return store_->with([&](StreamSqlStore& store) { return store.latest(topic); });
}

base::Status PubSubRuntime::register_pad(std::string_view pad_name, const flatbuffer::Table& table) {
    if (base::is_blank(pad_name)) return Error::value("pad name must be a non-empty string");
    // A field named like a base column would write into that column (the key or the payload) through its
    // projection: refused before any column is added.
    for (const flatbuffer::FieldSpec& field : table.fields)
        if (is_base_column(field.name))
            return Error::value("flatbuffer field name must not be a stream_messages base column: " + field.name);
    auto added = store_->with([&](StreamSqlStore& store) -> base::Status {
        for (const flatbuffer::FieldSpec& field : table.fields)
            if (auto s = store.add_column(field.name, flatbuffer::column_type(field.type)); !s) return s;
        return Done{};
    });
    if (!added) return added;
    pads_.insert_or_assign(std::string(pad_name), table);
    return Done{};
}

}  // namespace velmora::streams
