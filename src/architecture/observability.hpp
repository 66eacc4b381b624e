// In-memory observability: two bounded lists, of log records and of single-observation histogram points,
// and the bucket bounds that new points are sorted into. Nothing is exported; callers read the lists back.
//
// The core takes no lock: its owner serialises every call. Errors are the plain texts the owners raise as
// ValueError (value errors of the shared result type); a failing call changes nothing.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmora::architecture {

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
// per-bucket counts are kept as the JSON texts they are read as, formatted once when the point is recorded.
struct MetricHistogramRecord {
    std::uint64_t timestamp_ns = 0;
    std::string name;
    std::string unit;
    std::uint64_t count = 1;
    double sum = 0;
    double min = 0;
    double max = 0;
    std::string explicit_bounds_json;
    std::string bucket_counts_json;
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

class ObservabilityCore {
public:
    static base::Result<ObservabilityCore> create(std::uint64_t retained_records);

    base::Result<LogRecordEnvelope> record_log(std::string severity_text, std::string logger_name, std::string body,
                                         std::string file_path, std::uint64_t line_number,
                                         std::string attributes_json, std::optional<std::uint64_t> timestamp_ns);
    base::Result<MetricHistogramRecord> record_histogram(std::string name, double value, std::string unit,
                                                   std::string attributes_json,
                                                   std::optional<std::uint64_t> timestamp_ns);
    base::Status set_buckets(std::vector<double> bounds);

    // The instrumentation of one pub-sub publish: the payload-size and delivered-subscriber histograms and
    // one INFO log record, all three with the attributes {"topic":"<escaped topic>"}.
    base::Status record_publish(std::string_view topic, std::uint64_t payload_bytes, std::uint64_t delivered_subscribers);

    const std::deque<LogRecordEnvelope>& logs() const noexcept { return logs_; }
    const std::deque<MetricHistogramRecord>& metrics() const noexcept { return metrics_; }
    const std::vector<double>& bucket_bounds() const noexcept { return bounds_; }
    std::uint64_t retained_records() const noexcept { return retained_records_; }

private:
    explicit ObservabilityCore(std::uint64_t retained_records);
    base::Status append_log(std::string severity_text, std::string logger_name, std::string body, std::string file_path,
                      std::uint64_t line_number, std::string attributes_json,
                      std::optional<std::uint64_t> timestamp_ns);
    base::Status append_histogram(std::string name, double value, std::string unit, std::string attributes_json,
                            std::optional<std::uint64_t> timestamp_ns);
    // Trims both lists, metrics first, to the retention limit by dropping their oldest entries.
    void cut();

    std::deque<MetricHistogramRecord> metrics_;
    std::deque<LogRecordEnvelope> logs_;
    std::vector<double> bounds_;
    std::string bounds_json_;  // bounds_ as text, remade only when the bounds change
    std::uint64_t retained_records_;
};

}  // namespace velmora::architecture
