"""The records a graph takes in: WriteBinding, MailboxDescriptor and ControlLoop, their conversions in order,
their checks and their getters."""

import pytest

import velmora._velmora_native as vn
from conftest import make_route, raises_exactly

P, L, V = vn.Plane, vn.Layer, vn.Variant
U64_MAX = 2**64 - 1


def route(stream="speed", plane=P.Write, layer=L.Shadow, variant=V.Desired, **more):
    return make_route(stream, plane, layer, variant, **more)


def binding_routes(**changes):
    routes = {
        "request": route(layer=L.Raw, variant=V.Request),
        "desired": route(variant=V.Desired),
        "reported": route(variant=V.Reported),
        "effective": route(variant=V.Effective),
        "ack": None,
    }
    routes.update(changes)
    return routes


# --- WriteBinding ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("changes, message", [
    ({"request": route(layer=L.Raw, variant=V.Desired, plane=P.Write), "desired": route(layer=L.Raw)},
     "request route must use Variant.Request"),
    ({"request": route(plane=P.Read, layer=L.Raw, variant=V.Payload)}, "request route must use Variant.Request"),
    ({"desired": route(layer=L.Raw)}, "desired route must live under write.shadow"),
    ({"desired": route(variant=V.Reported)}, "desired route must use variant desired"),
    ({"desired": route(stream="other")}, "desired route must share owner/family/stream with the request route"),
    ({"reported": route(layer=L.Logical, variant=V.Reported)}, "reported route must live under write.shadow"),
    ({"reported": route(variant=V.Ack)}, "reported route must use variant reported"),
    ({"reported": route(variant=V.Reported, owner="dev-2")},
     "reported route must share owner/family/stream with the request route"),
    ({"effective": route(plane=P.Write, layer=L.Raw, variant=V.Effective)},
     "effective route must live under write.shadow"),
    ({"effective": route(variant=V.Desired)}, "effective route must use variant effective"),
    ({"effective": route(variant=V.Effective, family="pump")},
     "effective route must share owner/family/stream with the request route"),
    ({"effective": route(variant=V.Effective, version=2)}, "desired and effective routes must share the request schema"),
    ({"desired": route(variant=V.Desired, schema="other")}, "desired and effective routes must share the request schema"),
    ({"ack": route(layer=L.Internal, variant=V.Ack)}, "ack route must live under write.shadow"),
    ({"ack": route(variant=V.Reported)}, "ack route must use Variant::Ack"),
])
def test_write_binding_rules_in_order(changes, message):
    with raises_exactly(ValueError, message):
        vn.WriteBinding(**binding_routes(**changes))


def test_write_binding_parts_never_compared_and_getters():
    loose = binding_routes(reported=route(variant=V.Reported, schema="other", version=7),
                           ack=route(variant=V.Ack, owner="elsewhere", stream="x", schema="ack", version=3))
    b = vn.WriteBinding(**loose)
    for name in ("request", "desired", "reported", "effective", "ack"):
        got = getattr(b, name)
        assert got == loose[name] and got is not getattr(b, name)
    plain = binding_routes()
    del plain["ack"]
    assert vn.WriteBinding(**plain).ack is None
    assert vn.WriteBinding(*binding_routes().values()).ack is None


@pytest.mark.parametrize("bad", ["request", "desired", "reported", "effective", "ack"])
def test_write_binding_refuses_a_non_route_naming_it(bad):
    routes = binding_routes(**{bad: "nope"})
    with pytest.raises(TypeError, match=rf"^argument '{bad}': "):
        vn.WriteBinding(**routes)


# --- MailboxDescriptor ----------------------------------------------------------------------------------------


def descriptor_view(d):
    return d.capacity, d.delivery_mode, d.ordering_policy, d.overflow_policy


def test_mailbox_descriptor_defaults_and_every_option():
    assert descriptor_view(vn.MailboxDescriptor()) == (128, "mpsc_serial", "fifo", "block")
    assert vn.MailboxDescriptor(1).capacity == 1
    assert vn.MailboxDescriptor(U64_MAX).capacity == U64_MAX
    for mode in ("mpsc_serial", "mpmc_unique", "mpmc_replicated", "key_affine"):
        assert vn.MailboxDescriptor(delivery_mode=mode).delivery_mode == mode
    for order in ("fifo", "priority_stable", "weighted_fair", "round_robin_by_producer", "keyed_fifo",
                  "latest_only", "unordered"):
        assert vn.MailboxDescriptor(ordering_policy=order).ordering_policy == order
    for policy in ("block", "drop_oldest", "drop_newest", "coalesce_latest", "deadline_drop", "spill_to_store",
                   "reject_write"):
        assert vn.MailboxDescriptor(overflow_policy=policy).overflow_policy == policy


OVERFLOW_LIST = ("block, drop_oldest, drop_newest, coalesce_latest, deadline_drop, spill_to_store, reject_write")


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"capacity": True}, TypeError, "argument 'capacity': capacity must be an integer, not bool"),
    ({"capacity": False}, TypeError, "argument 'capacity': capacity must be an integer, not bool"),
    ({"capacity": 0}, ValueError, "capacity must be greater than zero"),
    ({"capacity": -1}, OverflowError, None),
    ({"capacity": 2**64}, OverflowError, None),
    ({"capacity": 1.5}, TypeError, "argument 'capacity': "),
    ({"capacity": None}, TypeError, "argument 'capacity': "),
    ({"delivery_mode": None}, TypeError, "argument 'delivery_mode': "),
    ({"overflow_policy": "Block"}, ValueError, f'unsupported overflow_policy "Block"; expected one of {OVERFLOW_LIST}'),
    ({"ordering_policy": " fifo"}, ValueError, 'unsupported ordering_policy " fifo"; expected one of fifo, '
     "priority_stable, weighted_fair, round_robin_by_producer, keyed_fifo, latest_only, unordered"),
    ({"delivery_mode": "mpsc_serial "}, ValueError, 'unsupported delivery_mode "mpsc_serial "; expected one of '
     "mpsc_serial, mpmc_unique, mpmc_replicated, key_affine"),
    # The capacity is checked before any option; every option is converted before any is matched.
    ({"capacity": 0, "delivery_mode": "nope"}, ValueError, "capacity must be greater than zero"),
    ({"delivery_mode": "nope", "ordering_policy": 5}, TypeError, "argument 'ordering_policy': "),
    ({"delivery_mode": "nope", "overflow_policy": "nope"}, ValueError, 'unsupported delivery_mode "nope"'),
])
def test_mailbox_descriptor_refusals_in_order(kwargs, exc, message):
    with pytest.raises(exc) as err:
        vn.MailboxDescriptor(**kwargs)
    assert type(err.value) is exc
    if message is not None:
        assert str(err.value).startswith(message)
    if exc is not TypeError:
        assert not str(err.value).startswith("argument")


# --- ControlLoop ----------------------------------------------------------------------------------------------


def test_control_loop_keeps_its_name_and_stands_at_epoch_zero():
    w = route(layer=L.Raw, variant=V.Request)
    loop = vn.ControlLoop(" L ", [], w)
    assert loop.name == " L " and loop.epoch == 0
    assert vn.ControlLoop("L", (w, w, route()), w).epoch == 0  # any routes, duplicates kept
    assert not hasattr(loop, "read_routes") and not hasattr(loop, "write_request")


@pytest.mark.parametrize("args, exc, message", [
    (("  ", "routes", "W"), TypeError, "argument 'read_routes': "),
    (("L", 5, "W"), TypeError, "argument 'read_routes': "),
    (("L", ["x"], "W"), TypeError, "argument 'read_routes': "),
    ((5, [], "W"), TypeError, "argument 'name': "),
    (("  ", [], None), TypeError, "argument 'write_request': "),
    (("\t ", [], "W"), ValueError, "control loop name must be a non-empty string"),
])
def test_control_loop_refusals_in_order(args, exc, message):
    w = route(layer=L.Raw, variant=V.Request)
    args = tuple(w if a == "W" else a for a in args)
    with pytest.raises(exc) as err:
        vn.ControlLoop(*args)
    assert type(err.value) is exc and str(err.value).startswith(message)
