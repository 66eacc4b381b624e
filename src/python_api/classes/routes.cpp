// The bodies and class tables of NamespaceRef, SchemaRef, RouteRef.
#include "python_api/classes/routes.hpp"

#include "python_api/classes/enumerations.hpp"
#include "python_api/frame/validators.hpp"

namespace velmora::py {
namespace {

// --- NamespaceRef ---

PyResult<NamespaceRefV> namespace_new(Ref<PlaneV> plane, Ref<LayerV> layer, std::string owner) {
    // An empty owner raises ValueError. plane and layer are stored as their codes.
    VM_CHECK(require_non_empty_string("owner", owner));
    return NamespaceRefV{{plane->code, layer->code, std::move(owner)}};
}

// The owner is written between literal single quotes without quoted(), so its text appears
// unescaped.
std::string namespace_repr(const NamespaceRefV& n) {
    std::string out = "NamespaceRef(plane='";
    out += core::plane_text(n.key.plane);
    out += "', layer='";
    out += core::layer_text(n.key.layer);
    out += "', owner='";
    out += n.key.owner;
    out += "')";
    return out;
}

// --- SchemaRef ---

PyResult<std::uint32_t> schema_version(PyObject* o) {
    // Every refusal below gives this same ValueError text.
    auto error = [] { return PythonError::value_error("schema version must be a positive integer"); };
    // Bools are refused before conversion, so True is not accepted as version 1.
    if (PyBool_Check(o)) return error();
    auto v = extract_u32(o);
    if (!v) {
        PythonError e = std::move(v).error();
        // Errors marked not replaceable pass through unchanged. Any other conversion failure
        // becomes the positive-integer ValueError.
        if (!e.is_replaceable()) return e;
        return error();
    }
    // Zero passes the u32 conversion but is refused here, so the smallest version is 1.
    if (v.value() == 0) return error();
    return v.value();
}

PyResult<SchemaRefV> schema_new(std::string schema_id, Object version) {
    // The version is checked before schema_id, so SchemaRef("", 0) reports the version error.
    VM_TRY(std::uint32_t v, schema_version(version.object));
    VM_CHECK(require_non_empty_string("schema_id", schema_id));
    return SchemaRefV{{std::move(schema_id), v}};
}

// --- RouteRef ---

PyResult<RouteRefV> route_new(Ref<NamespaceRefV> ns, std::string family, std::string stream, Ref<VariantV> variant,
                              Ref<SchemaRefV> schema) {
    // make_route checks the parts and may fail, and its error is raised. The namespace and schema
    // keys are taken from the given objects.
    VM_TRY(core::Route made, lift(core::make_route(ns->key, std::move(family), std::move(stream), variant->code,
                                                   schema->key)));
    return RouteRefV{std::move(made)};
}

std::string route_repr(const RouteRefV& r) { return "RouteRef(" + r.route->display() + ")"; }

PyResult<PyRef> route_compare(const RouteRefV& r, PyObject* other, int op) {
    // Only == and != are allowed. <, <=, > and >= raise TypeError.
    if (op != Py_EQ && op != Py_NE) return PythonError::type_error("RouteRef does not support ordering");
    Box<RouteRefV>* o = instance_box<RouteRefV>(other);
    // If other is not a RouteRef, it counts as not equal: == gives False and != gives True.
    // Equality compares the route keys, not object identity.
    bool equal = o && *o->value().route == *r.route;
    // For example, with equal routes, == gives True and != gives False. With different routes, the
    // answers swap.
    return PyRef::borrow((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

PlaneV namespace_plane(const NamespaceRefV& n) { return PlaneV{n.key.plane}; }
LayerV namespace_layer(const NamespaceRefV& n) { return LayerV{n.key.layer}; }
// Each read builds a new NamespaceRef from the route's namespace key.
NamespaceRefV route_namespace(const RouteRefV& r) { return NamespaceRefV{r.route->ns()}; }
const std::string& route_family(const RouteRefV& r) { return r.route->family(); }
const std::string& route_stream(const RouteRefV& r) { return r.route->stream(); }
VariantV route_variant(const RouteRefV& r) { return VariantV{r.route->variant()}; }
SchemaRefV route_schema(const RouteRefV& r) { return SchemaRefV{r.route->schema()}; }
// display returns the str cached in this object's TextCache, the same str on every call. repr
// builds a new string each time.
PyResult<PyRef> route_display(const RouteRefV& r) { return r.display.get(r.route->display()); }
// The hash is the route key's stable_hash, not anything tied to the Python object.
std::uint64_t route_hash(const RouteRefV& r) { return r.route->stable_hash(); }

}  // namespace

template <>
void describe<NamespaceRefV>(ClassBuilder<NamespaceRefV>& b) {
    // The constructor's plane and layer arguments are enum objects, and owner must be a non-empty
    // string.
    b.constructor<"NamespaceRef(plane, layer, owner)", &namespace_new>()
        .getter<"plane", &namespace_plane>()
        .getter<"layer", &namespace_layer>()
        .getter<"owner", &member<&NamespaceRefV::key, &core::NamespaceKey::owner>>()
        .repr<&namespace_repr>();
}

template <>
void describe<SchemaRefV>(ClassBuilder<SchemaRefV>& b) {
    // version must be a positive integer no larger than u32, and schema_id must be non-empty.
    b.constructor<"SchemaRef(schema_id, version)", &schema_new>()
        .getter<"schema_id", &member<&SchemaRefV::key, &core::SchemaKey::schema_id>>()
        .getter<"version", &member<&SchemaRefV::key, &core::SchemaKey::version>>();
}

template <>
void describe<RouteRefV>(ClassBuilder<RouteRefV>& b) {
    // compare and hash are both registered, so RouteRef objects can be used as dict keys and
    // compared with == and !=.
    b.constructor<"RouteRef(namespace, family, stream, variant, schema)", &route_new>()
        .getter<"namespace", &route_namespace>()
        .getter<"family", &route_family>()
        .getter<"stream", &route_stream>()
        .getter<"variant", &route_variant>()
        .getter<"schema", &route_schema>()
        .method_noargs<"display", &route_display>()
        .repr<&route_repr>()
        .compare<&route_compare>()
        .hash<&route_hash>();
}

}  // namespace velmora::py
