// The observability core: appending records, cutting the lists to the limit, bucket bounds and their texts.
#include "observability/observability.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/escape.hpp"
#include "base/text.hpp"
#include "base/whole_change.hpp"
#include "platform/system.hpp"

namespace velmora::observability {
namespace {

// Shared by the log and histogram checks, so both refuse bad attributes with the same text.
constexpr const char* kAttributesError = "attributes_json must be a JSON object string";

// Attributes are not parsed: a text passes when, trimmed, it is a brace-delimited object.
bool attributes_pass(std::string_view text) noexcept {
    // Only the trimmed ends are checked, so " {} " and "{not json}" pass, while "{" fails because
    // it is shorter than two characters.
    std::string_view t = base::trim_unicode_white_space(text);
    return t.size() >= 2 && t.front() == '{' && t.back() == '}';
}

// With the default bounds this gives "[0.001,0.005,0.01,0.05,0.1,0.5,1,5,10]", each bound spelled
// by format_bound.
std::string bounds_json(const std::vector<double>& bounds) {
    std::string out = "[";
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (i) out += ',';
        out += format_bound(bounds[i]);
    }
    out += ']';
    return out;
}

// The bucket of a value: the first whose bound is not below it, else the overflow bucket.
std::size_t bucket_of(const std::vector<double>& bounds, double value) {
    for (std::size_t i = 0; i < bounds.size(); ++i)
        if (value <= bounds[i]) return i;
    return bounds.size();
}

// Bound lists up to this long keep one shared counts text per bucket.
constexpr std::size_t kSharedCountsBounds = 64;

// One 1 at the bucket `hit`, 0 elsewhere.
std::string bucket_counts_json(const std::vector<double>& bounds, std::size_t hit) {
    // There are bounds.size() + 1 buckets, so the reserve is n + 1 digits, n commas and two
    // brackets, which is 2n + 3. For two bounds and hit 2 the text is "[0,0,1]".
    std::string out;
    out.reserve(2 * bounds.size() + 3);
    out += '[';
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        if (i) out += ',';
        out += i == hit ? '1' : '0';
    }
    out += ']';
    return out;
}

// The clock reading of a record given no timestamp.
std::uint64_t wall_clock_ns() noexcept { return platform::unix_ns_saturating(platform::wall_clock_now()); }

}  // namespace

// The value must be finite: the exponent is found by searching for 'e'. prepare_buckets refuses
// other bounds, and the default bounds are finite.
std::string format_bound(double value) {
    // The shortest digits that read back as the same double come from the scientific form; they are then
    // written out positionally, padded with zeros. (Fixed notation from to_chars would instead spell out a
    // large value's exact binary expansion, which is just as long but carries more digits.)
    char sci[32];
    auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    if (ec != std::errc()) return "0";  // unreachable: 32 bytes hold any shortest scientific form
    std::string_view text(sci, static_cast<std::size_t>(sci_end - sci));
    std::size_t e = text.find('e');
    int exponent = 0;
    // The offset skips a '+' because from_chars does not accept one, but it keeps a '-'. "1e-03"
    // therefore reads as -3 and "1.2345e+03" as 3.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    std::string out;
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c == '-') out += '-';
        else if (c != '.') digits += c;
    }
    auto count = static_cast<int>(digits.size());
    // For 0.001, which is "1e-03", this writes "0." and then -(-3) - 1 = 2 zeros before the digits
    // "1".
    if (exponent < 0) {  // 0.000ddd
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= count) {  // ddd000, no point
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    } else {  // dd.ddd
        // For 1234.5, which is "1.2345e+03", the first exponent + 1 = 4 digits go before the
        // point, giving "1234.5".
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
}

// Nine default bounds give ten empty cache slots, so caching is on from the start.
ObservabilityCore::ObservabilityCore(std::uint64_t retained_records)
    : bounds_{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10},
      bounds_json_(bounds_json(bounds_)),
      counts_texts_(bounds_.size() + 1),
      retained_records_(retained_records) {}

base::Result<ObservabilityCore> ObservabilityCore::create(std::uint64_t retained_records) {
    // A zero limit is refused here because room_for and append assume that at least one record
    // fits.
    if (retained_records == 0) return base::Error::value("retained_records must be positive");
    return ObservabilityCore(retained_records);
}

// This asks for at most n slots, and no more than the limit leaves free. For a limit of 3 with 2
// records, n = 2 asks for 1. The bound is capped so that a 64-bit limit still converts on a
// narrower size_t.
template <class R>
typename base::Ring<R>::Room ObservabilityCore::room_for(const base::Ring<R>& list, std::uint64_t n) const {
    const std::uint64_t free = retained_records_ - list.size();
    const auto bound = static_cast<std::size_t>(std::min<std::uint64_t>(retained_records_, SIZE_MAX));
    return list.room(static_cast<std::size_t>(std::min(n, free)), bound);
}

// With a limit of 2, appending c to [a, b] leaves [b, c], so the size never passes the limit.
template <class R>
void ObservabilityCore::append(base::Ring<R>& list, R record) noexcept {
    // The list is cut to the limit after every append: the oldest entry gives way first.
    if (list.size() >= retained_records_) list.pop_front();
    list.push_back(std::move(record));
}

// This function is const, so it only reads the cache. On a miss it builds the text and reports the
// bucket through cache_bucket, and the commit stores it. When caching is off, cache_bucket stays
// empty.
ObservabilityCore::SharedMetric ObservabilityCore::make_metric(std::string name, double value, std::string unit,
                                                                std::string attributes_json,
                                                                std::optional<std::uint64_t> timestamp_ns,
                                                                std::optional<std::size_t>& cache_bucket) const {
    std::size_t hit = bucket_of(bounds_, value);
    base::SharedText counts;
    if (!counts_texts_.empty() && !counts_texts_[hit].empty()) {
        counts = counts_texts_[hit];
    } else {
        counts = base::SharedText(bucket_counts_json(bounds_, hit));
        if (!counts_texts_.empty()) cache_bucket = hit;
    }
    return std::make_shared<const MetricHistogramRecord>(
        MetricHistogramRecord{timestamp_ns ? *timestamp_ns : wall_clock_ns(), std::move(name), std::move(unit), 1,
                              value, value, value, bounds_json_, std::move(counts), std::move(attributes_json)});
}

// Only the first text stored for a bucket is kept, so later records of that bucket share that
// text.
void ObservabilityCore::remember_counts(const std::optional<std::size_t>& bucket, const SharedMetric& record) noexcept {
    if (bucket && counts_texts_[*bucket].empty()) counts_texts_[*bucket] = record->bucket_counts_json;
}

// All checks and allocations happen here, in a const method. A refusal therefore leaves the logs
// and their limit unchanged.
base::Status ObservabilityCore::prepare_log(std::string severity_text, std::string logger_name, std::string body,
                                            std::string file_path, std::uint64_t line_number,
                                            std::string attributes_json, std::optional<std::uint64_t> timestamp_ns,
                                            PreparedLog& into) const {
    if (base::is_blank(severity_text)) return base::Error::value("severity_text must be a non-empty string");
    if (base::is_blank(logger_name)) return base::Error::value("logger_name must be a non-empty string");
    if (!attributes_pass(attributes_json)) return base::Error::value(kAttributesError);
    into.record = std::make_shared<const LogRecordEnvelope>(LogRecordEnvelope{
        timestamp_ns ? *timestamp_ns : wall_clock_ns(), std::move(severity_text), std::move(logger_name),
        std::move(body), std::move(file_path), line_number, std::move(attributes_json)});
    into.room = room_for(logs_, 1);
    return base::Done{};
}

// The reserved room is adopted before the append. The record is copied in, so the caller's pointer
// stays valid for record_log to return.
void ObservabilityCore::commit_log(PreparedLog& p) noexcept {
    logs_.adopt(std::move(p.room));
    append(logs_, p.record);
}

base::Status ObservabilityCore::prepare_histogram(std::string name, double value, std::string unit,
                                                  std::string attributes_json,
                                                  std::optional<std::uint64_t> timestamp_ns,
                                                  PreparedMetric& into) const {
    if (base::is_blank(name)) return base::Error::value("metric name must be a non-empty string");
    if (!attributes_pass(attributes_json)) return base::Error::value(kAttributesError);
    // Infinite and NaN values are refused before bucketing, so every accepted value goes through
    // bucket_of as a finite number.
    if (!std::isfinite(value)) return base::Error::value("histogram value must be finite");
    into.record = make_metric(std::move(name), value, std::move(unit), std::move(attributes_json), timestamp_ns,
                              into.cache_bucket);
    into.room = room_for(metrics_, 1);
    return base::Done{};
}

void ObservabilityCore::commit_histogram(PreparedMetric& p) noexcept {
    metrics_.adopt(std::move(p.room));
    remember_counts(p.cache_bucket, p.record);
    append(metrics_, p.record);
}

// The topic is escaped inside the attributes but written raw into the body text.
void ObservabilityCore::prepare_publish(std::string_view topic, std::uint64_t payload_bytes,
                                        std::uint64_t delivered_subscribers, PreparedPublish& p) const {
    std::string attributes = "{\"topic\":\"";
    base::append_json_string_body(attributes, topic);
    attributes += "\"}";
    // make_metric takes the attributes by value, so each metric gets a copy. The log takes the
    // original last; moving it any earlier would leave the later records with empty attributes.
    p.payload_bytes = make_metric(std::string(kPublishPayloadBytes), static_cast<double>(payload_bytes), "By",
                                  attributes, std::nullopt, p.cache_buckets[0]);
    p.delivered_subscribers = make_metric(std::string(kPublishDeliveredSubscribers),
                                          static_cast<double>(delivered_subscribers), "{subscriber}", attributes,
                                          std::nullopt, p.cache_buckets[1]);
    std::string body = "published topic=";
    body += topic;
    body += " payload_bytes=" + std::to_string(payload_bytes);
    body += " delivered_subscribers=" + std::to_string(delivered_subscribers);
    p.log = std::make_shared<const LogRecordEnvelope>(LogRecordEnvelope{
        wall_clock_ns(), "INFO", std::string(kPubSubLogger), std::move(body), "", 0, std::move(attributes)});
    // Room is reserved for both histograms in one request, next to a single log slot.
    p.metric_room = room_for(metrics_, 2);
    p.log_room = room_for(logs_, 1);
}

// remember_counts reads each record before it is moved into the list; called after the move, it
// would dereference an empty pointer. The payload record goes in before the subscriber record, so
// the list keeps that order.
void ObservabilityCore::commit_publish(PreparedPublish& p) noexcept {
    metrics_.adopt(std::move(p.metric_room));
    logs_.adopt(std::move(p.log_room));
    remember_counts(p.cache_buckets[0], p.payload_bytes);
    append(metrics_, std::move(p.payload_bytes));
    remember_counts(p.cache_buckets[1], p.delivered_subscribers);  // a bucket already filled keeps its text
    append(metrics_, std::move(p.delivered_subscribers));
    append(logs_, std::move(p.log));
}

// Equal neighbours pass. With [1, 1, 2] the value 1 always lands in bucket 0, so bucket 1 is never
// hit.
base::Status ObservabilityCore::prepare_buckets(std::vector<double> bounds, PreparedBuckets& into) const {
    if (bounds.empty()) return base::Error::value("buckets must not be empty");
    for (double b : bounds)
        if (!std::isfinite(b)) return base::Error::value("buckets must be finite");
    for (std::size_t i = 1; i < bounds.size(); ++i)
        if (bounds[i] < bounds[i - 1]) return base::Error::value("buckets must be sorted");
    into.bounds_json = base::SharedText(bounds_json(bounds));
    // 64 bounds get 65 empty cache slots, while 65 bounds get none and so disable caching.
    into.counts_texts.resize(bounds.size() <= kSharedCountsBounds ? bounds.size() + 1 : 0);
    into.bounds = std::move(bounds);
    return base::Done{};
}

// The cache slots are replaced together with the bounds, because counts texts cached for the old
// bounds have the wrong length. The old values end up in p.
void ObservabilityCore::commit_buckets(PreparedBuckets& p) noexcept {
    bounds_.swap(p.bounds);
    std::swap(bounds_json_, p.bounds_json);
    counts_texts_.swap(p.counts_texts);
}

base::Result<ObservabilityCore::SharedLog> ObservabilityCore::record_log(
    std::string severity_text, std::string logger_name, std::string body, std::string file_path,
    std::uint64_t line_number, std::string attributes_json, std::optional<std::uint64_t> timestamp_ns) {
    PreparedLog log;
    base::Status done = base::change_whole_unlocked(
        *this, log,
        [&](const ObservabilityCore& core, PreparedLog& into) {
            return core.prepare_log(std::move(severity_text), std::move(logger_name), std::move(body),
                                    std::move(file_path), line_number, std::move(attributes_json), timestamp_ns,
                                    into);
        },
        [](ObservabilityCore& core, PreparedLog& prepared) noexcept { core.commit_log(prepared); });
    if (!done) return std::move(done).error();
    // The commit copied the record into the list, so this pointer still refers to that same
    // record.
    return std::move(log.record);
}

base::Result<ObservabilityCore::SharedMetric> ObservabilityCore::record_histogram(
    std::string name, double value, std::string unit, std::string attributes_json,
    std::optional<std::uint64_t> timestamp_ns) {
    PreparedMetric metric;
    base::Status done = base::change_whole_unlocked(
        *this, metric,
        [&](const ObservabilityCore& core, PreparedMetric& into) {
            return core.prepare_histogram(std::move(name), value, std::move(unit), std::move(attributes_json),
                                          timestamp_ns, into);
        },
        [](ObservabilityCore& core, PreparedMetric& prepared) noexcept { core.commit_histogram(prepared); });
    if (!done) return std::move(done).error();
    return std::move(metric.record);
}

base::Status ObservabilityCore::record_publish(std::string_view topic, std::uint64_t payload_bytes,
                                               std::uint64_t delivered_subscribers) {
    PreparedPublish records;
    // prepare_publish cannot fail, so this change is refused only if change_whole_unlocked itself
    // refuses it.
    return base::change_whole_unlocked(
        *this, records,
        [&](const ObservabilityCore& core, PreparedPublish& into) -> base::Status {
            core.prepare_publish(topic, payload_bytes, delivered_subscribers, into);
            return base::Done{};
        },
        [](ObservabilityCore& core, PreparedPublish& prepared) noexcept { core.commit_publish(prepared); });
}

// The new bounds apply to histograms recorded from now on. Records already kept still carry the
// old bounds text.
base::Status ObservabilityCore::set_buckets(std::vector<double> bounds) {
    PreparedBuckets buckets;
    return base::change_whole_unlocked(
        *this, buckets,
        [&](const ObservabilityCore& core, PreparedBuckets& into) {
            return core.prepare_buckets(std::move(bounds), into);
        },
        [](ObservabilityCore& core, PreparedBuckets& prepared) noexcept { core.commit_buckets(prepared); });
}

}  // namespace velmora::observability
