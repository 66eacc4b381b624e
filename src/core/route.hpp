// Route identity: the key of every per-route structure of the engine.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/enums.hpp"

namespace velmora::core {

struct NamespaceKey {
    std::uint8_t plane = 0;
    std::uint8_t layer = 0;
    std::string owner;
    bool operator==(const NamespaceKey&) const = default;
};

struct SchemaKey {
    std::string schema_id;
    std::uint32_t version = 1;
    bool operator==(const SchemaKey&) const = default;
};

// An immutable, validated route. Its display text and stable hash are computed once, when it is made,
// so that the hot paths (hashing, map lookups, payload ids) never rebuild them.
class RouteKey {
public:
    RouteKey(NamespaceKey ns, std::string family, std::string stream, std::uint8_t variant, SchemaKey schema);

    const NamespaceKey& ns() const noexcept { return ns_; }
    std::uint8_t plane() const noexcept { return ns_.plane; }
    std::uint8_t layer() const noexcept { return ns_.layer; }
    const std::string& owner() const noexcept { return ns_.owner; }
    const std::string& family() const noexcept { return family_; }
    const std::string& stream() const noexcept { return stream_; }
    std::uint8_t variant() const noexcept { return variant_; }
    const SchemaKey& schema() const noexcept { return schema_; }

    // "plane.layer.owner.family.stream.variant.vN"
    const std::string& display() const noexcept { return display_; }
    // SipHash-1-3 with zero keys over the key fields; the same in every process.
    std::uint64_t stable_hash() const noexcept { return hash_; }

    bool operator==(const RouteKey& other) const noexcept {
        return this == &other ||
               (hash_ == other.hash_ && ns_ == other.ns_ && variant_ == other.variant_ && family_ == other.family_ &&
                stream_ == other.stream_ && schema_ == other.schema_);
    }

private:
    NamespaceKey ns_;
    std::string family_;
    std::string stream_;
    std::uint8_t variant_;
    SchemaKey schema_;
    std::string display_;
    std::uint64_t hash_;
};

using Route = std::shared_ptr<const RouteKey>;

// Hash and equality functors for maps keyed by Route (compare by value, not by pointer).
struct RouteHash {
    std::size_t operator()(const Route& r) const noexcept { return static_cast<std::size_t>(r->stable_hash()); }
};
struct RouteEq {
    bool operator()(const Route& a, const Route& b) const noexcept { return *a == *b; }
};

// The route rules: non-blank family and stream, the variant allowed for the plane, the shadow-layer rule.
// The value error names the first rule broken.
base::Status validate_route(const NamespaceKey& ns, std::string_view family, std::string_view stream,
                                          std::uint8_t variant);

// True when the variant may be used on the plane.
bool variant_allowed_on_plane(std::uint8_t plane, std::uint8_t variant) noexcept;

// Builds the display text from the parts of a route.
std::string route_display_text(const NamespaceKey& ns, std::string_view family, std::string_view stream,
                               std::uint8_t variant, std::uint32_t version);

// Validates and makes a shared route key.
base::Result<Route> make_route(NamespaceKey ns, std::string family, std::string stream, std::uint8_t variant, SchemaKey schema);

}  // namespace velmora::core
