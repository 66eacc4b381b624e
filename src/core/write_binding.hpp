// Write bindings: the routes of one writable state (a request route, the desired, reported and effective
// routes under write.shadow, and an optional ack route) and the rules a binding must keep. The graph mirrors
// every fully propagated emit on a bound request route onto its desired route.
#pragma once
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "core/route.hpp"

namespace velmora::core {

struct WriteBinding {
    Route request;
    Route desired;
    Route reported;
    Route effective;
    Route ack;  // null when the binding has none
};

// The value error of the first rule the binding breaks (Done when it keeps them all). Rules, in order: the
// request route is a write-plane Request outside the shadow layer; desired, reported and effective each live
// under write.shadow, carry their own variant and share owner, family and stream with the request; desired
// and effective share the request's schema; an ack lives under write.shadow with variant Ack.
base::Status validate_write_binding(const WriteBinding& binding);

}  // namespace velmora::core
