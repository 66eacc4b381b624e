"""A short tour of Velmora: routes, their display texts and stable hashes."""
from velmora import Layer, NamespaceRef, Plane, RouteRef, SchemaRef, Variant, bridge_version

print("velmora", bridge_version())

# A route names one stream: plane, layer, owner, family, stream, variant and schema.
speed = RouteRef(NamespaceRef(Plane.Write, Layer.Shadow, "dev-1"), "motor", "speed", Variant.Desired,
                 SchemaRef("motor.speed", 3))
print(speed, speed.display())
print("stable hash:", hash(speed))  # the same in every process and run

# Routes are validated when built and compare by value, so they make good dictionary keys.
same = RouteRef(NamespaceRef(Plane.Write, Layer.Shadow, "dev-1"), "motor", "speed", Variant.Desired,
                SchemaRef("motor.speed", 3))
print("equal:", speed == same, {speed: "setpoint"}[same])
try:
    RouteRef(NamespaceRef(Plane.Read, Layer.Shadow, "dev-1"), "motor", "speed", Variant.Meta, SchemaRef("m", 1))
except ValueError as error:
    print("refused:", error)
