// The pub-sub runtime: publish with instrumentation and board metadata, the board sync, pad registration.
#include "streams/sql/pubsub_runtime.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/text.hpp"
#include "base/whole_change.hpp"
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

base::Status PubSubRuntime::prepare_publish(std::string_view topic, std::string_view payload,
                                            PreparedPublish& into) const {
    if (auto refused = pubsub_.prepare_publish(topic, payload, into.message); !refused) return refused;
    observability_.prepare_publish(topic, payload.size(), into.message.delivery().delivered_to->size(),
                                   into.instrumentation);
    // The metadata ring holds at most what the broker's ring does, and the entry being added.
    const auto bound = static_cast<std::size_t>(std::min<std::uint64_t>(pubsub_.retained_messages(), SIZE_MAX - 1));
    into.room = pending_.room(1, bound + 1);
    return Done{};
}

void PubSubRuntime::commit_publish(PreparedPublish& p, BoardMetadata& metadata) noexcept {
    pubsub_.commit_publish(p.message);
    const std::uint64_t offset = p.message.delivery().offset;
    observability_.commit_publish(p.instrumentation);
    pending_.adopt(std::move(p.room));
    pending_.push_back(Pending{offset, std::move(metadata)});
    // The ring holds the newest message_count() offsets; metadata of anything older can never be synced.
    const std::uint64_t oldest_retained = offset + 1 - pubsub_.message_count();
    while (pending_.front().offset < oldest_retained) pending_.pop_front();
}

Result<PubSubDelivery> PubSubRuntime::publish(std::string_view topic, std::string_view payload,
                                               BoardMetadata metadata) {
    PreparedPublish prepared;
    base::Status done = base::change_whole_unlocked(
        *this, prepared,
        [&](const PubSubRuntime& rt, PreparedPublish& into) { return rt.prepare_publish(topic, payload, into); },
        [&](PubSubRuntime& rt, PreparedPublish& ready) noexcept { rt.commit_publish(ready, metadata); });
    if (!done) return std::move(done).error();
    return std::move(prepared.message).delivery();
}

const BoardMetadata* PubSubRuntime::metadata_of(std::uint64_t offset) const noexcept {
    // Every published offset has an entry, so they are consecutive.
    if (pending_.empty() || offset < pending_.front().offset) return nullptr;
    std::uint64_t at = offset - pending_.front().offset;
    return at < pending_.size() ? &pending_[static_cast<std::size_t>(at)].metadata : nullptr;
}

Result<std::vector<DataStreamRecord>> PubSubRuntime::sync_board(bool keep_records) {
    std::vector<DataStreamRecord> records;
    // The ring is read in steps that double from a small first one, each stored in its own batch: a sync that
    // stops at a failing message has read little past it, so catching up a backlog by syncing after each
    // failure does not read the rest of the backlog again every time; a sync that stores everything reads it
    // once, in a few batches (of at most 65 536 messages: a larger one would save nothing worth having).
    constexpr std::uint64_t kFirstStep = 32, kLastStep = std::uint64_t{1} << 16;
    for (std::uint64_t step = kFirstStep;; step = std::min(2 * step, kLastStep)) {
        // Reading moves nothing: running out of memory here leaves the cursor past the batches stored.
        auto peeked = pubsub_.peek(board_subscription_, step);
        if (!peeked) return std::move(peeked).error();
        PubSubCore::PollTake& take = peeked.value();
        const std::size_t read = take.messages.size();
        board_reads_ += read;
        if (read == 0) break;
        if (keep_records) records.reserve(records.size() + read);
        if (auto stored = store_batch(take, keep_records, records); !stored) return std::move(stored).error();
        if (read < step) break;
    }
    return records;
}

base::Status PubSubRuntime::store_batch(PubSubCore::PollTake& take, bool keep_records,
                                        std::vector<DataStreamRecord>& records) {
    const std::vector<SharedMessage>& messages = take.messages;
    const BoardMetadata none;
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
    BatchOutcome outcome;
    auto locked = store_->with([&](StreamSqlStore& store) {
        outcome = write_batch(store, messages.size(), plan, keep_records ? &records : nullptr);
    });
    if (!locked) return locked;  // a poisoned store: nothing was taken
    if (outcome.out_of_memory) throw std::bad_alloc();
    // The cursor moves past what the batch took (the messages stored, and one passed over for its own
    // fault), and their metadata goes: no later sync reads them again. Whatever it did not take waits, with
    // its metadata, for the next sync.
    if (outcome.stored > 0) {
        take.to = messages[outcome.stored - 1]->offset + 1;
        pubsub_.advance(board_subscription_, take);
        while (!pending_.empty() && pending_.front().offset < take.to) pending_.pop_front();
    }
    return std::move(outcome.status);
}

Result<std::optional<DataStreamRecord>> PubSubRuntime::latest(std::string_view topic) {
    if (auto synced = sync_board(false); !synced) return std::move(synced).error();
    return store_->read([&](const StreamSqlStore& store) { return store.latest(topic); });
}

base::Status PubSubRuntime::register_pad(std::string_view pad_name, const flatbuffer::Table& table) {
    if (base::is_blank(pad_name)) return Error::value("pad name must be a non-empty string");
    // A field named like a base column would write into that column (the key or the payload) through its
    // projection: refused before any column is added.
    for (const flatbuffer::FieldSpec& field : table.fields)
        if (is_base_column(field.name))
            return Error::value("flatbuffer field name must not be a stream_messages base column: " + field.name);
    // The registration is made ready before the store changes: the columns added are then never left without
    // their pad for want of memory.
    Pads node_maker;
    node_maker.emplace(std::string(pad_name), table);
    Pads::node_type node = node_maker.extract(node_maker.begin());
    bool out_of_memory = false;
    auto added = store_->with([&](StreamSqlStore& store) -> base::Status {
        try {
            return store.add_columns(table);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
            return Error::out_of_memory({});
        }
    });
    if (out_of_memory) throw std::bad_alloc();
    if (!added) return added;
    if (auto it = pads_.find(pad_name); it != pads_.end()) it->second = std::move(node.mapped());
    else pads_.insert(std::move(node));
    return Done{};
}

}  // namespace velmora::streams
