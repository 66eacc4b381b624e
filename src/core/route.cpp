// Route identity: validation, display texts and stable hashes.
#include "core/route.hpp"

#include <charconv>

#include "core/siphash.hpp"
#include "base/text.hpp"

namespace velmora::core {
namespace {

// Fields are hashed in a fixed order, with numbers at fixed widths and a 0xFF byte after each
// text, so that family "ab" with stream "c" hashes differently from "a" with "bc". Changing the
// order, a width or a separator changes every route's stable hash.
std::uint64_t compute_stable_hash(const NamespaceKey& ns, const std::string& family, const std::string& stream,
                                  std::uint8_t variant, const SchemaKey& schema) noexcept {
    SipHasher13 h;
    h.write_u64_le(ns.plane);
    h.write_u64_le(ns.layer);
    h.write(ns.owner);
    h.write_u8(0xFF);
    h.write(family);
    h.write_u8(0xFF);
    h.write(stream);
    h.write_u8(0xFF);
    h.write_u64_le(variant);
    h.write(schema.schema_id);
    h.write_u8(0xFF);
    h.write_u32_le(schema.version);
    return h.finish();
}

// Variants allowed per plane, as bit masks over the variant codes.
constexpr std::uint32_t kAllowedVariants[] = {
    (1u << variant::Meta) | (1u << variant::Payload) | (1u << variant::State) | (1u << variant::Event) |
        (1u << variant::Health),
    (1u << variant::Request) | (1u << variant::Desired) | (1u << variant::Reported) | (1u << variant::Effective) |
        (1u << variant::Ack),
    (1u << variant::State),
    (1u << variant::QueryRequest) | (1u << variant::QueryResponse),
    (1u << variant::Meta) | (1u << variant::Event) | (1u << variant::Health),
};

}  // namespace

// Display text and hash are computed from the members already moved in, which relies on display_
// and hash_ being declared after the fields they read.
RouteKey::RouteKey(NamespaceKey ns, std::string family, std::string stream, std::uint8_t variant, SchemaKey schema)
    : ns_(std::move(ns)), family_(std::move(family)), stream_(std::move(stream)), variant_(variant),
      schema_(std::move(schema)),
      display_(route_display_text(ns_, family_, stream_, variant_, schema_.version)),
      hash_(compute_stable_hash(ns_, family_, stream_, variant_, schema_)) {}

bool variant_allowed_on_plane(std::uint8_t plane, std::uint8_t variant) noexcept {
    // The bounds keep the lookup inside the five-entry table and the shift in range. Plane 2,
    // whose mask holds only State, accepts State alone.
    return plane < 5 && variant < 12 && (kAllowedVariants[plane] >> variant) & 1u;
}

base::Status validate_route(const NamespaceKey& ns, std::string_view family, std::string_view stream,
                            std::uint8_t variant) {
    // Rules are checked in order, so the error names the first one broken.
    if (base::is_blank(family)) return base::Error::value("family must be a non-empty string");
    if (base::is_blank(stream)) return base::Error::value("stream must be a non-empty string");
    if (!variant_allowed_on_plane(ns.plane, variant)) {
        std::string msg = "variant ";
        msg += variant_text(variant);
        msg += " is not valid for plane ";
        msg += plane_text(ns.plane);
        return base::Error::value(std::move(msg));
    }
    // On the Write plane the Shadow layer is allowed for every variant but Request; on other
    // planes Shadow is rejected outright.
    if (ns.plane == plane::Write) {
        if (variant == variant::Request && ns.layer == layer::Shadow)
            return base::Error::value("write request routes must not use the shadow layer");
    } else if (ns.layer == layer::Shadow) {
        return base::Error::value("shadow routes are only valid under the write plane");
    }
    return base::Done{};
}

std::string route_display_text(const NamespaceKey& ns, std::string_view family, std::string_view stream,
                               std::uint8_t variant, std::uint32_t version) {
    std::string out;
    // About 40 bytes cover the plane, layer and variant texts, the dots and the version.
    out.reserve(40 + ns.owner.size() + family.size() + stream.size());
    out += plane_text(ns.plane);
    out += '.';
    out += layer_text(ns.layer);
    out += '.';
    out += ns.owner;
    out += '.';
    out += family;
    out += '.';
    out += stream;
    out += '.';
    out += variant_text(variant);
    out += ".v";
    // Sixteen characters hold any 32-bit version, which needs at most ten digits.
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, version).ptr;
    out.append(digits, end);
    return out;
}

base::Result<Route> make_route(NamespaceKey ns, std::string family, std::string stream, std::uint8_t variant,
                               SchemaKey schema) {
    // Validation runs before the key is built, so an invalid route never has its display text or
    // hash computed.
    if (base::Status valid = validate_route(ns, family, stream, variant); !valid) return std::move(valid).error();
    return Route(std::make_shared<const RouteKey>(std::move(ns), std::move(family), std::move(stream), variant,
                                                  std::move(schema)));
}

}  // namespace velmora::core
