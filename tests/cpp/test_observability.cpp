#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "observability_testing.hpp"
#include "platform/system.hpp"
#include "result_support.hpp"

using namespace velmora::observability;
using velmora::test::err;

namespace {

ObservabilityCore make(std::uint64_t retained) {
    auto made = ObservabilityCore::create(retained);
    if (!made) throw std::runtime_error(made.error().message);
    return std::move(made).value();
}

}  // namespace

TEST(Observability, BoundTextsHaveNoExponent) {
    EXPECT_EQ(format_bound(0.001), "0.001");
    EXPECT_EQ(format_bound(10), "10");
    EXPECT_EQ(format_bound(-0.0), "-0");
    EXPECT_EQ(format_bound(1e20), "100000000000000000000");
    EXPECT_EQ(format_bound(1e-7), "0.0000001");
    EXPECT_EQ(format_bound(0.1 + 0.2), "0.30000000000000004");
    // Large values keep their shortest digits and pad with zeros instead of spelling out the binary value.
    EXPECT_EQ(format_bound(1e23), "1" + std::string(23, '0'));
    EXPECT_EQ(format_bound(-2.7890840981819507e20), "-278908409818195070000");
    EXPECT_EQ(format_bound(9007199254740993.0), "9007199254740992");
    EXPECT_EQ(format_bound(123.456), "123.456");
    EXPECT_EQ(format_bound(-0.5), "-0.5");
    EXPECT_EQ(format_bound(0.0), "0");
    // The extremes still fit and read back exactly.
    for (double v : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min()}) {
        std::string text = format_bound(v);
        EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, v) << text;
    }
    EXPECT_EQ(format_bound(std::numeric_limits<double>::denorm_min()).size(), 326u);
    EXPECT_EQ(format_bound(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0'));
}

// A record without a timestamp reads the wall clock: 0 before the epoch, saturating instead of wrapping.
TEST(Observability, ClockReadingSaturates) {
    using velmora::platform::unix_ns_saturating;
    using velmora::platform::WallTime;
    EXPECT_EQ(unix_ns_saturating(WallTime{-1, 999'999'999}), 0u);
    EXPECT_EQ(unix_ns_saturating(WallTime{0, 5}), 5u);
    EXPECT_EQ(unix_ns_saturating(WallTime{1'700'000'000, 1}), 1'700'000'000'000'000'001u);
    EXPECT_EQ(unix_ns_saturating(WallTime{18'446'744'073, 709'551'615}), UINT64_MAX);
    EXPECT_EQ(unix_ns_saturating(WallTime{18'446'744'073, 709'551'616}), UINT64_MAX);
    EXPECT_EQ(unix_ns_saturating(WallTime{std::numeric_limits<std::int64_t>::max(), 999'999'999}), UINT64_MAX);
}

// The publish record: two histograms, then the log, all with the same attributes text, in which only
// backslash, double quote, LF, CR and tab are escaped, while the log body shows the topic as given.
TEST(Observability, PublishRecord) {
    ObservabilityCore core = make(16);
    std::string topic = "a\"b\\c\nd\re\tf\x01g/\xC3\xA9";
    EXPECT_TRUE(core.record_publish(topic, 64, 2));
    const std::string attrs = "{\"topic\":\"a\\\"b\\\\c\\nd\\re\\tf\x01g/\xC3\xA9\"}";

    ASSERT_EQ(core.metrics().size(), 2u);
    const auto& bytes = core.metrics()[0];
    EXPECT_EQ(bytes.name, "velmora.pubsub.publish.payload_bytes");
    EXPECT_EQ(bytes.unit, "By");
    EXPECT_EQ(bytes.sum, 64.0);
    EXPECT_EQ(bytes.bucket_counts_json, "[0,0,0,0,0,0,0,0,0,1]");
    EXPECT_EQ(bytes.attributes_json, attrs);
    const auto& subs = core.metrics()[1];
    EXPECT_EQ(subs.name, "velmora.pubsub.publish.delivered_subscribers");
    EXPECT_EQ(subs.unit, "{subscriber}");
    EXPECT_EQ(subs.max, 2.0);
    EXPECT_EQ(subs.bucket_counts_json, "[0,0,0,0,0,0,0,1,0,0]");
    EXPECT_EQ(subs.attributes_json, attrs);

    ASSERT_EQ(core.logs().size(), 1u);
    const auto& log = core.logs()[0];
    EXPECT_EQ(log.severity_text, "INFO");
    EXPECT_EQ(log.logger_name, "velmora.pubsub");
    EXPECT_EQ(log.body, "published topic=" + topic + " payload_bytes=64 delivered_subscribers=2");
    EXPECT_EQ(log.file_path, "");
    EXPECT_EQ(log.line_number, 0u);
    EXPECT_EQ(log.attributes_json, attrs);
    EXPECT_GT(log.timestamp_ns, 1'600'000'000'000'000'000u);
    EXPECT_LE(bytes.timestamp_ns, subs.timestamp_ns);
    EXPECT_LE(subs.timestamp_ns, log.timestamp_ns);
}

// Each list is cut to the limit on its own, so publishes with a small limit keep the newest entries of each.
TEST(Observability, PublishRecordsRespectRetention) {
    ObservabilityCore core = make(3);
    for (std::uint64_t i = 1; i <= 4; ++i) EXPECT_TRUE(core.record_publish("t", i, 0));
    ASSERT_EQ(core.metrics().size(), 3u);
    EXPECT_EQ(core.metrics()[0].name, "velmora.pubsub.publish.delivered_subscribers");
    EXPECT_EQ(core.metrics()[1].sum, 4.0);
    ASSERT_EQ(core.logs().size(), 3u);
    EXPECT_EQ(core.logs()[0].body, "published topic=t payload_bytes=2 delivered_subscribers=0");
}

TEST(Observability, FailedCallsChangeNothing) {
    ObservabilityCore core = make(4);
    EXPECT_EQ(err(ObservabilityCore::create(0)), "retained_records must be positive");
    auto r = core.record_histogram("m", std::nan(""), "", "{}", std::nullopt);
    EXPECT_EQ(err(std::move(r)), "histogram value must be finite");
    EXPECT_EQ(err(core.set_buckets({1, std::numeric_limits<double>::infinity()})), "buckets must be finite");
    EXPECT_EQ(err(core.set_buckets({2, 1})), "buckets must be sorted");
    EXPECT_TRUE(core.metrics().empty());
    EXPECT_EQ(bucket_bounds(core).size(), 9u);
}
