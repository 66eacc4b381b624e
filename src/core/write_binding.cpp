// Write bindings: the rules a binding's routes must keep.
#include "core/write_binding.hpp"

namespace velmora::core {
namespace {

bool under_write_shadow(const RouteKey& r) noexcept { return r.plane() == plane::Write && r.layer() == layer::Shadow; }

bool same_identity(const RouteKey& a, const RouteKey& b) noexcept {
    return a.owner() == b.owner() && a.family() == b.family() && a.stream() == b.stream();
}

struct RoleTexts {
    std::string_view shadow, variant, identity;
};

// Checks one shadow role against the request in a fixed order: layer, then variant, then identity.
// It returns the text of the first failure from `texts`, or none.
std::optional<std::string_view> check_role(const RouteKey& role, const RouteKey& request, std::uint8_t variant,
                                           const RoleTexts& texts) {
    if (!under_write_shadow(role)) return texts.shadow;
    if (role.variant() != variant) return texts.variant;
    if (!same_identity(role, request)) return texts.identity;
    return std::nullopt;
}

// Each role has its own set of texts, so the same check reports which role broke.
constexpr RoleTexts kDesired{"desired route must live under write.shadow", "desired route must use variant desired",
                             "desired route must share owner/family/stream with the request route"};
constexpr RoleTexts kReported{"reported route must live under write.shadow", "reported route must use variant reported",
                              "reported route must share owner/family/stream with the request route"};
constexpr RoleTexts kEffective{"effective route must live under write.shadow",
                               "effective route must use variant effective",
                               "effective route must share owner/family/stream with the request route"};

}  // namespace

namespace {

// Gives the text of the first rule broken, in the order the header lists, or none when every rule
// holds.
std::optional<std::string_view> broken_binding_rule(const WriteBinding& b) {
    const RouteKey& request = *b.request;
    if (request.plane() != plane::Write || request.variant() != variant::Request)
        return "request route must live under the write plane with Variant::Request";
    // Together with the check above, the request must be on the write plane, carry variant Request
    // and sit in any layer but Shadow.
    if (request.layer() == layer::Shadow) return "request route must not use the shadow layer";
    if (auto broken = check_role(*b.desired, request, variant::Desired, kDesired)) return broken;
    if (auto broken = check_role(*b.reported, request, variant::Reported, kReported)) return broken;
    if (auto broken = check_role(*b.effective, request, variant::Effective, kEffective)) return broken;
    // The reported route's schema is not compared, so it may differ from the request's.
    if (!(b.desired->schema() == request.schema()) || !(b.effective->schema() == request.schema()))
        return "desired and effective routes must share the request schema";
    // The ack route is optional and is held only to the layer and variant rules, not to the
    // request's identity.
    if (b.ack) {
        if (!under_write_shadow(*b.ack)) return "ack route must live under write.shadow";
        if (b.ack->variant() != variant::Ack) return "ack route must use Variant::Ack";
    }
    return std::nullopt;
}

}  // namespace

base::Status validate_write_binding(const WriteBinding& b) {
    // Wraps the text in a value error; an empty optional means the binding is accepted.
    if (auto broken = broken_binding_rule(b)) return base::Error::value(std::string(*broken));
    return base::Done{};
}

}  // namespace velmora::core
