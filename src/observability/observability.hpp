// In-memory observability: two bounded lists, of log records and of single-observation histogram points,
// and the bucket bounds that new points are sorted into. Nothing is exported; callers read the lists back.
//
// The core takes no lock: its owner serialises every call. Errors are the plain texts the owners raise as
// ValueError (value errors of the shared result type); a failing call changes nothing. Every change is made
// whole by `base::change_whole_unlocked`: a `prepare_*` step sees the core read-only and makes the records,
// with room for them in their lists (or refuses), and a `commit_*` step, which cannot fail, appends them.
// Running out of memory therefore comes before anything changed, and an owner can prepare the records of a
// publish together with its own change and commit them all at once.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/ring.hpp"
#include "base/shared_text.hpp"

namespace velmora::observability {

struct LogRecordEnvelope {
    std::uint64_t timestamp_ns = 0;
    std::string severity_text;
    std::string logger_name;
    std::string body;
    std::string file_path;
    std::uint64_t line_number = 0;
    std::string attributes_json;
};

// One observation: count 1, and sum, min and max all equal to the observed value. The bounds and the
// per-bucket counts are kept as the JSON texts they are read as. Both are shared: every point recorded under
// the same bounds holds one bounds text, and every point that falls into the same bucket one counts text.
struct MetricHistogramRecord {
    std::uint64_t timestamp_ns = 0;
    std::string name;
    std::string unit;
    std::uint64_t count = 1;
    double sum = 0;
    double min = 0;
    double max = 0;
    base::SharedText explicit_bounds_json;
    base::SharedText bucket_counts_json;
    std::string attributes_json;
};

// The instrument and logger names of the publish record.
inline constexpr std::string_view kPublishPayloadBytes = "velmora.pubsub.publish.payload_bytes";
inline constexpr std::string_view kPublishDeliveredSubscribers = "velmora.pubsub.publish.delivered_subscribers";
inline constexpr std::string_view kPubSubLogger = "velmora.pubsub";

// A bound as the shortest digits that read back as the same double, written positionally and never with an
// exponent, a large value padded with zeros: "0.001", "1", "100000000000000000000", "-0",
// "278908409818195070000" (not its exact value 278908409818195066880).
std::string format_bound(double value);

// A list of records shared by counted reference, read as plain records: `list[i].name`. Each record is built
// once, when it is recorded; the list and every reader of it (a returned record, a listing) share it.
template <class R>
class RecordList {
public:
    using Shared = std::shared_ptr<const R>;
    explicit RecordList(const base::Ring<Shared>& records) noexcept : records_(records) {}
    std::size_t size() const noexcept { return records_.size(); }
    bool empty() const noexcept { return records_.empty(); }
    const R& operator[](std::size_t i) const noexcept { return *records_[i]; }
    const base::Ring<Shared>& shared() const noexcept { return records_; }

private:
    const base::Ring<Shared>& records_;
};

class ObservabilityCore {
public:
    using SharedLog = std::shared_ptr<const LogRecordEnvelope>;
    using SharedMetric = std::shared_ptr<const MetricHistogramRecord>;

    // The steps of each change: prepared into a default-made value, then committed (see base/whole_change.hpp).
    // A record made ready to append, with the room for it; `record` is the answer once committed.
    struct PreparedLog {
        SharedLog record;
        base::Ring<SharedLog>::Room room;
    };
    struct PreparedMetric {
        SharedMetric record;
        base::Ring<SharedMetric>::Room room;
        std::optional<std::size_t> cache_bucket;  // the bucket whose counts text was made for it
    };
    // The three records of a publish.
    struct PreparedPublish {
        SharedMetric payload_bytes, delivered_subscribers;
        SharedLog log;
        base::Ring<SharedMetric>::Room metric_room;
        base::Ring<SharedLog>::Room log_room;
        std::optional<std::size_t> cache_buckets[2];
    };
    // New bounds with their texts.
    struct PreparedBuckets {
        std::vector<double> bounds;
        base::SharedText bounds_json;
        std::vector<base::SharedText> counts_texts;
    };

    static base::Result<ObservabilityCore> create(std::uint64_t retained_records);

    base::Status prepare_log(std::string severity_text, std::string logger_name, std::string body,
                             std::string file_path, std::uint64_t line_number, std::string attributes_json,
                             std::optional<std::uint64_t> timestamp_ns, PreparedLog& into) const;
    void commit_log(PreparedLog& prepared) noexcept;
    base::Status prepare_histogram(std::string name, double value, std::string unit, std::string attributes_json,
                                   std::optional<std::uint64_t> timestamp_ns, PreparedMetric& into) const;
    void commit_histogram(PreparedMetric& prepared) noexcept;
    // The instrumentation of one pub-sub publish: the payload-size and delivered-subscriber histograms and
    // one INFO log record, all three with the attributes {"topic":"<escaped topic>"}. Never refused.
    void prepare_publish(std::string_view topic, std::uint64_t payload_bytes, std::uint64_t delivered_subscribers,
                         PreparedPublish& into) const;
    void commit_publish(PreparedPublish& prepared) noexcept;
    base::Status prepare_buckets(std::vector<double> bounds, PreparedBuckets& into) const;
    void commit_buckets(PreparedBuckets& prepared) noexcept;

    // Each a whole change: prepare, then commit.
    base::Result<SharedLog> record_log(std::string severity_text, std::string logger_name, std::string body,
                                       std::string file_path, std::uint64_t line_number,
                                       std::string attributes_json, std::optional<std::uint64_t> timestamp_ns);
    base::Result<SharedMetric> record_histogram(std::string name, double value, std::string unit,
                                                std::string attributes_json,
                                                std::optional<std::uint64_t> timestamp_ns);
    base::Status record_publish(std::string_view topic, std::uint64_t payload_bytes, std::uint64_t delivered_subscribers);
    base::Status set_buckets(std::vector<double> bounds);

    RecordList<LogRecordEnvelope> logs() const noexcept { return RecordList<LogRecordEnvelope>(logs_); }
    RecordList<MetricHistogramRecord> metrics() const noexcept { return RecordList<MetricHistogramRecord>(metrics_); }
    std::uint64_t retained_records() const noexcept { return retained_records_; }

private:
    explicit ObservabilityCore(std::uint64_t retained_records);
    // The record of a histogram point whose inputs passed their checks, and the cache slot its counts text
    // fills if it was made anew.
    SharedMetric make_metric(std::string name, double value, std::string unit, std::string attributes_json,
                             std::optional<std::uint64_t> timestamp_ns, std::optional<std::size_t>& cache_bucket) const;
    // The room for `n` more records in a list cut to the retention limit (appends past the limit take the
    // oldest entry's place and need none); the list grows no further than the limit.
    template <class R>
    typename base::Ring<R>::Room room_for(const base::Ring<R>& list, std::uint64_t n) const;
    // Appends to a list within its room, dropping the oldest entry when it is at the limit.
    template <class R>
    void append(base::Ring<R>& list, R record) noexcept;
    void remember_counts(const std::optional<std::size_t>& bucket, const SharedMetric& record) noexcept;

    base::Ring<SharedMetric> metrics_;
    base::Ring<SharedLog> logs_;

    std::vector<double> bounds_;
    base::SharedText bounds_json_;  // bounds_ as text, remade only when the bounds change
    // counts_texts_[hit]: the counts text of bucket `hit` once a point has fallen into it. Kept only for
    // short bound lists; a long one formats each point's text afresh rather than hold one per bucket.
    std::vector<base::SharedText> counts_texts_;
    std::uint64_t retained_records_;

    friend struct ObservabilityTesting;  // tests/cpp/observability_testing.hpp
};

}  // namespace velmora::observability
