// The scan model's fuzz harness: every input is a text, read by the scan model (scan_model.hpp) and by the
// library's scanner (pg_query_scan), and the two readings must agree: the same tokens, of the same kinds, at the
// same places, or the same error position (scan_oracle.hpp). A disagreement stops the run with the first place
// where they differ; coverage of the model's own branches leads the search.
//
// The scanner is itself the quadratic reader on some texts (runs of comment starts or signs). An input that the
// model finds over the classifier's rescan bound is compared on its first kilobyte only, so a slow input costs
// milliseconds, and an over-estimate by the model can still be found there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scan_oracle.hpp"
#include "sql_classifier/guard.hpp"
#include "sql_classifier/scan_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::sql;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t limit = guard::kMaxRescanPerByte * text.size() + guard::kRescanAllowance;
    if (guard::read_like_scanner(text, limit, nullptr).over_limit) text = text.substr(0, 1024);
    const std::string why = scan_oracle::disagreement(text);
    if (!why.empty()) {
        std::fprintf(stderr, "fuzz_scan: the model reads the text otherwise than the scanner: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
