#include "python_api/classes/envelopes.hpp"

namespace velmora::py {

template <>
void describe<ClosedEnvelopeV>(ClassBuilder<ClosedEnvelopeV>& b) {
    (void)b;
}

template <>
void describe<OpenedEnvelopeV>(ClassBuilder<OpenedEnvelopeV>& b) {
    (void)b;
}

}  // namespace velmora::py
